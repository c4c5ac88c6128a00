#pragma once

// The process exit status of every run; 4 is never produced.
enum ExitCode : int {
    Success = 0,
    Failure = 1,
    InvalidArguments = 2,
    ProviderNotFound = 3,
    AccessDenied = 5,
};
