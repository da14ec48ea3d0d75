// HOT_PATH marks the functions that run for every request, and only those.
//
// Each request ends in a write to a pipe, and what the kernel does for that
// write leaves the processor's caches of address translations and code
// cold: afterwards every page of code the next request runs costs a walk of
// the page tables again. The compilers place functions marked hot together
// (on ELF, in .text.hot), so a request runs from a few pages of code rather
// than from wherever its functions happen to lie in the program. Marking a
// function that does not run per request only dilutes that.
#pragma once

#define HOT_PATH [[gnu::hot]]
