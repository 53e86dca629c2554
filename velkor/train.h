#pragma once

namespace velkor {

// Runs the train command; returns the process exit status.
int train_main(int argc, char** argv);

}  // namespace velkor
