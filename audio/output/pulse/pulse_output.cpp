#include "audio/output/pulse/pulse_output.h"

namespace audio::output {

std::unique_ptr<Output> OpenPulseOutput(const std::string& /*name*/, const StreamIdentity& /*identity*/) {
  throw ServerAbsent("not built yet");
}

std::vector<DeviceEntry> ListPulseDevices() { throw ServerAbsent("not built yet"); }

}  // namespace audio::output
