// Readers of the files the daemon leaves in its data folder: the usage log
// "00001.dat" and the summary cache "cache". They only read.
#pragma once

#include <string>

// Prints the usage log's header and every slot, pairs decoded into one
// record. False with `error` set when the file cannot be read.
bool printUsageLog(const std::string& path, std::string& error);

// Prints the summary cache as the summary command prints a reply. False
// with `error` set when the file cannot be read.
bool printSummaryCache(const std::string& path, std::string& error);
