#include "audio/output/pipewire/pipewire_output.h"

namespace audio::output {

std::unique_ptr<Output> OpenPipeWireOutput(const std::string& /*name*/, const StreamIdentity& /*identity*/) {
  throw ServerAbsent("not built yet");
}

std::vector<DeviceEntry> ListPipeWireDevices() { throw ServerAbsent("not built yet"); }

}  // namespace audio::output
