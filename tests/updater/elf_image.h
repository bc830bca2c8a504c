// Small ELF images for the install tests: a header and program headers as a
// program for this machine has them, with whatever a case changes, padded to
// a chosen size. They pass or fail the launcher's check on their headers;
// none of them is meant to run.
#pragma once

#include <elf.h>
#include <link.h>

#include <cstring>
#include <optional>
#include <string>

namespace qvl::test {

// The program interpreter this test program was started through, as the
// dynamic loader's own view of it reports.
inline std::string own_interpreter() {
  std::string found;
  dl_iterate_phdr(
      [](dl_phdr_info* info, std::size_t, void* data) {
        for (ElfW(Half) i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& entry = info->dlpi_phdr[i];
          if (entry.p_type != PT_INTERP) continue;
          *static_cast<std::string*>(data) = reinterpret_cast<const char*>(info->dlpi_addr + entry.p_vaddr);
          return 1;
        }
        return 1;  // only the program itself, which comes first
      },
      &found);
  return found;
}

#if defined(__x86_64__)
inline constexpr ElfW(Half) kOwnMachine = EM_X86_64;
#elif defined(__aarch64__)
inline constexpr ElfW(Half) kOwnMachine = EM_AARCH64;
#endif

struct ElfImage {
  unsigned char word_size = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  unsigned char byte_order = ELFDATA2LSB;
  ElfW(Half) machine = kOwnMachine;
  ElfW(Half) type = ET_DYN;
  std::optional<std::string> interpreter = own_interpreter();  // none: no PT_INTERP
  ElfW(Off) program_headers_at = sizeof(ElfW(Ehdr));
  std::size_t size = 300;

  std::string bytes() const {
    ElfW(Ehdr) header{};
    std::memcpy(header.e_ident, ELFMAG, SELFMAG);
    header.e_ident[EI_CLASS] = word_size;
    header.e_ident[EI_DATA] = byte_order;
    header.e_ident[EI_VERSION] = EV_CURRENT;
    header.e_type = type;
    header.e_machine = machine;
    header.e_version = EV_CURRENT;
    header.e_phoff = program_headers_at;
    header.e_ehsize = sizeof(ElfW(Ehdr));
    header.e_phentsize = sizeof(ElfW(Phdr));
    header.e_phnum = 1;
    ElfW(Phdr) entry{};
    entry.p_type = interpreter ? PT_INTERP : PT_NOTE;
    entry.p_offset = sizeof(ElfW(Ehdr)) + sizeof(ElfW(Phdr));
    entry.p_filesz = interpreter ? interpreter->size() + 1 : 0;
    std::string image(reinterpret_cast<const char*>(&header), sizeof header);
    image.append(reinterpret_cast<const char*>(&entry), sizeof entry);
    if (interpreter) image.append(interpreter->c_str(), interpreter->size() + 1);
    for (std::size_t i = image.size(); i < size; ++i) image.push_back(static_cast<char>('a' + i % 26));
    return image;
  }
};

}  // namespace qvl::test
