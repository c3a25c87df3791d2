#pragma once
// How the process's heap gives memory back to the system.
//
// By default the C library raises the size from which a block gets pages of
// its own after each large free (up to 32 MiB) and serves smaller blocks from
// its heaps, where the free end of a thread's heap is kept for good. One
// large packet from a server would then stay resident for the life of the
// process.

namespace tarnel::platform {

// Blocks of 1 MiB and more get pages of their own, given back as soon as they
// are freed. Called once at start; calling it again changes nothing.
void give_large_blocks_back();

// Hands the free memory of every heap back to the system (many small blocks
// freed at once, such as a large listing). Costs a walk of the heaps: call it
// after releasing megabytes, not after every free.
void give_back_free_memory();

}  // namespace tarnel::platform
