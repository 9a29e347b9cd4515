/*
 * Redirects one loaded object's calls of a named function by overwriting the address slots that
 * its relocations fill. redirect_calls packs the request into a Search and lets dl_iterate_phdr
 * hand each loaded object to visit, which passes over objects until one contains the given
 * address. From that object's dynamic section visit collects the symbol, string and relocation
 * tables, and it gives each slot whose symbol name matches to point_slot. The outcome travels back
 * through the same Search.
 */
#include "tarvik/core/symbol_redirect.hpp"

#include <elf.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace tarvik {

namespace {

// Request and result in one, carried through dl_iterate_phdr's void pointer. redirect_calls fills
// it by position, so the order of the first three fields matters.
struct Search {
  std::uintptr_t inside = 0;  // an address of the object's code
  const char* symbol = nullptr;
  void* to = nullptr;
  bool patched = false;
};

// A value below the load bias can only be an offset within the object, so the bias is added: with
// bias 0x7f0000000000, 0x3c8 becomes 0x7f00000003c8, while 0x7f00000003c8 is kept.
template <class T>
T dynamic_pointer(ElfW(Addr) value, ElfW(Addr) bias) {
  // The loader adjusts these entries on some systems and not on others.
  return reinterpret_cast<T>(value < bias ? value + bias : value);
}

bool contains(const dl_phdr_info* info, std::uintptr_t address) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_LOAD) continue;
    const std::uintptr_t start = info->dlpi_addr + ph.p_vaddr;
    if (address >= start && address < start + ph.p_memsz) return true;
  }
  return false;
}

// Whether the loader made the page holding `address` read-only after relocation: it protects
// the RELRO range with both ends rounded down to a page (the last partial page stays writable).
bool read_only_after_relocation(const dl_phdr_info* info, std::uintptr_t address, std::uintptr_t page_size) {
  for (int i = 0; i < info->dlpi_phnum; ++i) {
    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
    if (ph.p_type != PT_GNU_RELRO) continue;
    // With 4096-byte pages, a range from 0x3d10 to 0x4800 becomes 0x3000 to 0x4000: a slot at
    // 0x3fe0 counts as read-only, one at 0x4010 does not.
    const std::uintptr_t start = (info->dlpi_addr + ph.p_vaddr) & ~(page_size - 1);
    const std::uintptr_t end = (info->dlpi_addr + ph.p_vaddr + ph.p_memsz) & ~(page_size - 1);
    if (address >= start && address < end) return true;
  }
  return false;
}

bool point_slot(const dl_phdr_info* info, std::uintptr_t slot, void* to) {
  const std::uintptr_t page_size = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
  void* page = reinterpret_cast<void*>(slot & ~(page_size - 1));
  const bool relro = read_only_after_relocation(info, slot, page_size);
  if (relro && mprotect(page, page_size, PROT_READ | PROT_WRITE) != 0) return false;
  // One atomic store, since other threads may be calling through the slot: they see the old
  // address or the new one, never a mix.
  __atomic_store_n(reinterpret_cast<void**>(slot), to, __ATOMIC_SEQ_CST);
  if (relro) mprotect(page, page_size, PROT_READ);
  return true;
}

// Returning 0 makes dl_iterate_phdr go on to the next object; 1 ends the walk, as the right object
// was found whether or not it could be patched.
int visit(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<Search*>(data);
  if (!contains(info, search->inside)) return 0;
  const ElfW(Dyn)* dynamic = nullptr;
  for (int i = 0; i < info->dlpi_phnum; ++i)
    if (info->dlpi_phdr[i].p_type == PT_DYNAMIC)
      dynamic = reinterpret_cast<const ElfW(Dyn)*>(info->dlpi_addr + info->dlpi_phdr[i].p_vaddr);
  if (!dynamic) return 1;
  const ElfW(Addr) bias = info->dlpi_addr;
  const ElfW(Sym)* symbols = nullptr;
  const char* names = nullptr;
  const ElfW(Rela)* tables[2] = {nullptr, nullptr};
  std::size_t sizes[2] = {0, 0};
  bool rela = true;
  // Entries may come in any order, so the tables are gathered up to DT_NULL before one is used.
  for (const ElfW(Dyn)* d = dynamic; d->d_tag != DT_NULL; ++d) {
    switch (d->d_tag) {
      case DT_SYMTAB: symbols = dynamic_pointer<const ElfW(Sym)*>(d->d_un.d_ptr, bias); break;
      case DT_STRTAB: names = dynamic_pointer<const char*>(d->d_un.d_ptr, bias); break;
      case DT_JMPREL: tables[0] = dynamic_pointer<const ElfW(Rela)*>(d->d_un.d_ptr, bias); break;
      case DT_PLTRELSZ: sizes[0] = d->d_un.d_val; break;
      case DT_PLTREL: rela = d->d_un.d_val == DT_RELA; break;
      case DT_RELA: tables[1] = dynamic_pointer<const ElfW(Rela)*>(d->d_un.d_ptr, bias); break;
      case DT_RELASZ: sizes[1] = d->d_un.d_val; break;
      default: break;
    }
  }
  if (!symbols || !names || !rela) return 1;  // the 64-bit systems this is built for use RELA
  for (int t = 0; t < 2; ++t) {
    if (!tables[t]) continue;
    // The sizes are in bytes: 240 bytes of 24-byte entries make 10 relocations.
    for (std::size_t i = 0; i < sizes[t] / sizeof(ElfW(Rela)); ++i) {
      const ElfW(Rela)& r = tables[t][i];
      const auto index = ELF64_R_SYM(r.r_info);
      // Index 0 means a relocation without a symbol, so there is no name to compare.
      if (index == 0 || std::strcmp(names + symbols[index].st_name, search->symbol) != 0) continue;
      if (point_slot(info, bias + r.r_offset, search->to)) search->patched = true;
    }
  }
  return 1;
}

}  // namespace

// False covers an address in no loaded object, no matching entry and a page that could not be made
// writable. The slots keep `to`, so it must stay callable as long as the object may call it.
bool redirect_calls(const void* inside, const char* symbol, void* to) noexcept {
  Search search{reinterpret_cast<std::uintptr_t>(inside), symbol, to};
  dl_iterate_phdr(&visit, &search);
  return search.patched;
}

}  // namespace tarvik
