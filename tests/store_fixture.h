#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/cng.h"

// A store of its own in a fresh folder for each test, named by CNG_STORE.
class StoreTest : public ::testing::Test {
  protected:
    void SetUp() override;
    void TearDown() override;

    std::string folder;
    std::string store;
};

NTSTATUS registerKsp(const std::wstring &name, const std::wstring &image = L"ksp.dll",
                     const std::wstring &alias = L"alias");
NTSTATUS addKeyStorageFunction();
NTSTATUS addToKeyStorage(const std::wstring &name, ULONG position = CRYPT_PRIORITY_BOTTOM);
NTSTATUS removeFromKeyStorage(const std::wstring &name);
// Every registered name, or the failing status in *status.
std::vector<std::wstring> registeredNames(NTSTATUS *status = nullptr);
// The providers of "KEY_STORAGE" in order, read straight from the store file.
std::vector<std::wstring> keyStorageProviders(const std::string &store);
std::string fileBytes(const std::string &path);
void writeFile(const std::string &path, const std::string &bytes);
// Runs body as an unprivileged user when the test runs as root; returns body's result.
int asUnprivileged(int (*body)());
bool runningAsRoot();
