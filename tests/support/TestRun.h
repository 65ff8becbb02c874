#pragma once

// Runs the tests gtest was given, as both test mains do. A run in which some test skipped and none
// failed exits with 77, which ctest reports as a skip: a gtest binary otherwise exits 0 for a
// skip, and an entry that runs a whole suite would show as passed although part of it never ran.
// Each skip is also written as one line, "Skipped test <suite>.<name>: <reason>", for the CI's
// summary.
int runAllTestsReportingSkips();
