/*
 * Declares the usage printer used when a command line cannot be run.
 */
#pragma once

void printUsage();
