/*
 * Hands the command line to predict_main and returns its exit status.
 */
#include "velkor/predict.h"

int main(int argc, char** argv) { return velkor::predict_main(argc, argv); }
