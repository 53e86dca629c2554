/*
 * Hands the command line to dovrik_main, whose result becomes the exit status.
 */
#include "velkor/dovrik.h"

int main(int argc, char** argv) { return velkor::dovrik_main(argc, argv); }
