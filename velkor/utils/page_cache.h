#pragma once

namespace velkor {

// Called once a training step (or epoch) has ended. The programs run on
// jemalloc set never to hand freed pages back to the system (see
// allocator_config.cpp): a step then reuses the pages of the last one and
// takes no page faults. Such a cache does not merge the freed blocks it keeps,
// though, and a network whose step allocates many blocks of several sizes (a
// deep spectral stack) makes it grow by a step's worth of memory every few
// steps until the run is out of memory. When the pages the process holds have
// grown by half over what it held after a step that started from an empty
// cache, this empties the cache once; the step after that measures anew. A
// run whose steps reuse their pages never empties it. Does nothing under
// another allocator.
void release_fragmented_page_cache();

// Makes jemalloc hand freed pages back to the system at once, for the rest of
// the run. Within one step of a deep network the unmerged cache can take
// two thirds more than the step needs; a run whose step needs much of the
// memory left fits only without it (and pays the page faults).
void stop_keeping_freed_pages();

}  // namespace velkor
