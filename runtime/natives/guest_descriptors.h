// The host descriptors behind the guest's own open files. A forked copy of the process shares every
// open file, and with it each file's offset: a verification that lets the copy run the game's code
// puts back the offsets of these descriptors afterwards, and of no others, since the rest belong to
// host threads that go on using them meanwhile (the log, the sound and texture threads). The file
// emulation adds a descriptor when it opens a guest file and removes it before closing it.
#pragma once

#include <sys/types.h>

#include <utility>
#include <vector>

namespace dravel {

void add_guest_descriptor(int descriptor);
void remove_guest_descriptor(int descriptor);

// The descriptors now registered, ascending.
std::vector<int> guest_descriptors();

// {descriptor, offset} of every registered descriptor whose offset can be read (pipes and sockets
// have none), and their restoration.
using DescriptorOffsets = std::vector<std::pair<int, off_t>>;
DescriptorOffsets guest_descriptor_offsets();
void restore_descriptor_offsets(const DescriptorOffsets& offsets);

} // namespace dravel
