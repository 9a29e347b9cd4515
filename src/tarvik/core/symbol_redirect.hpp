// Where a loaded object's calls of a shared function go: its relocation entries for the symbol
// (the procedure linkage table's and the global offset table's) pointed at another function.
#pragma once

namespace tarvik {

// Points the calls that the loaded object holding the address `inside` makes to `symbol` at
// `to` (a read-only entry is made writable for the change). True when an entry was changed; the
// 64-bit systems this is built for use RELA entries, and an object without them is left alone.
bool redirect_calls(const void* inside, const char* symbol, void* to) noexcept;

}  // namespace tarvik
