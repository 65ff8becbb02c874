#pragma once

// The simulated system tools, one entry point each; main.cpp picks one by the name it was run as.
int networksetupMain(int argc, char **argv);
int scutilMain(int argc, char **argv);
int pfctlMain(int argc, char **argv);
int profilesMain(int argc, char **argv);
int killallMain(int argc, char **argv);
int dscacheutilMain(int argc, char **argv);
int launchctlMain(int argc, char **argv);
