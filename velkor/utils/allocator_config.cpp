// Linked into every VELKOR program and test program (an object, not a
// library): jemalloc's settings, read when the allocator starts.
//
// jemalloc serves all allocations of the process, LibTorch's tensors
// included. A training step allocates and frees dozens of scene-sized tensors
// (tens of megabytes each). The C library hands such blocks back to the
// system on free and takes fresh pages on the next allocation; on virtual
// machines the page faults that follow cost more than the arithmetic (three
// quarters of a step measured here). jemalloc keeps freed pages for reuse
// instead: with the two decay times off it never returns them, so after the
// first step no tensor allocation touches the system. Large blocks share the
// ordinary arenas (no separate oversize arena), which keeps the peak lower.
// Such a cache never merges the blocks it keeps; the training loops empty it
// when it has grown by half (page_cache.h). Users can still override this
// through the MALLOC_CONF environment variable.

extern "C" {
const char* malloc_conf = "dirty_decay_ms:-1,muzzy_decay_ms:-1,oversize_threshold:0";
}
