// Memory the allocator keeps after large frees, handed back to the system.
#pragma once

#include <cstddef>

namespace zvt::base {

// A second after the first call of a burst, gives the freed memory the allocator keeps in
// its pools back to the system: one trim for the whole burst, and one a second at most
// while frees go on, so a long stream of them pays little and its last are returned soon.
void release_freed_memory_soon();

// Counts bytes just freed; each time a megabyte has gathered, asks for the release above.
void note_freed(size_t bytes);

}  // namespace zvt::base
