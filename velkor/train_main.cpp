/*
 * Entry point; hands the arguments to train_main and returns its status.
 */
#include "velkor/train.h"

int main(int argc, char** argv) { return velkor::train_main(argc, argv); }
