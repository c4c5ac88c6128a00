#pragma once

#include <string>

// One code unit per byte, same value, no code page: bytes 0x80-0xFF become U+0080-U+00FF.
std::wstring toWide(const std::string &narrow);
