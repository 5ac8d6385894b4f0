// The program's limit on open descriptors.
#pragma once

namespace vorn::main {

// Every file open through the mount holds descriptors of its own in the program (its backing
// file, and the kernel's registration of it), so a soft limit far below the hard one (1,024 is
// common) would cap the files that all users together can hold open. Raises the soft limit to
// the hard one; where the system refuses, the limit stays as it was.
void raise_descriptor_limit();

}  // namespace vorn::main
