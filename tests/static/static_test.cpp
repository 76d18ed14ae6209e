// The executable is uploaded to servers that may lack our C library: it must need no dynamic
// loader at all.
#include <elf.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

// Reads the whole binary into memory, checks that it is a 64-bit x86-64 ELF file, then walks its
// program headers, where a PT_INTERP entry would name a dynamic loader.
TEST(StaticExecutable, HasNoProgramInterpreter) {
  std::ifstream in(VELMORA_BIN, std::ios::binary);
  ASSERT_TRUE(in) << VELMORA_BIN;
  std::string elf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  ASSERT_GE(elf.size(), sizeof(Elf64_Ehdr));
  Elf64_Ehdr eh;
  std::memcpy(&eh, elf.data(), sizeof eh);
  ASSERT_EQ(std::string(reinterpret_cast<const char*>(eh.e_ident), SELFMAG), ELFMAG);
  EXPECT_EQ(eh.e_ident[EI_CLASS], ELFCLASS64);
  EXPECT_EQ(eh.e_machine, EM_X86_64);
  ASSERT_EQ(eh.e_phentsize, sizeof(Elf64_Phdr));
  ASSERT_GT(eh.e_phnum, 0);
  // Keeps the header copies below inside the buffer: 10 headers of 56 bytes at offset 64 need a
  // file of at least 624 bytes.
  ASSERT_LE(eh.e_phoff + uint64_t{eh.e_phnum} * sizeof(Elf64_Phdr), elf.size());
  int loads = 0;
  for (unsigned i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph;
    std::memcpy(&ph, elf.data() + eh.e_phoff + i * sizeof ph, sizeof ph);
    EXPECT_NE(ph.p_type, static_cast<Elf64_Word>(PT_INTERP)) << "program header " << i;
    if (ph.p_type == PT_LOAD) ++loads;
  }
  EXPECT_GT(loads, 0);
}
