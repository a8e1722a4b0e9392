/*
 * Hands the command line to lm_desktop::entry and returns its status.
 */
#include "lm_desktop/entry.hpp"

int main(int argc, char** argv) { return lm_desktop::entry(argc, argv); }
