// The HDF5 output of a build without libhdf5 (the Windows builds, the fuzz
// build): --format hdf5 is refused on the command line (Hdf5Available), so
// nothing below is reached by the program.
#include "tools/hdf5_output.h"

namespace tools {

class Hdf5Output::Impl {};

bool Hdf5Available() { return false; }

std::unique_ptr<Hdf5Output> Hdf5Output::Create(platform::OutputFile&, const Hdf5Settings&) {
  throw ConvertError(std::string(kNoHdf5Message));
}

Hdf5Output::Hdf5Output(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Hdf5Output::~Hdf5Output() = default;
void Hdf5Output::Feed(const void*, size_t) {}
void Hdf5Output::Finish() {}
uint64_t Hdf5Output::Scans() const { return 0; }

}  // namespace tools
