#include "app/exit_status.h"

#include <string>

#include "app/command_line.h"
#include "app/veskar_mp3_player.h"
#include "audio/output/device_choice.h"
#include "framework/error_report.h"
#include "request/request_error.h"

namespace app {

int ExitStatusFor(const std::exception_ptr& error) noexcept {
  if (!error) return kSuccess;
  try {
    std::rethrow_exception(error);
  } catch (const request::RequestError&) {
    return kBadRequest;
  } catch (const UsageError&) {
    return kBadRequest;
  } catch (const audio::output::DeviceChoiceError&) {
    return kBadRequest;
  } catch (...) {
    return kFailure;
  }
}

int ReportFailure(const std::exception_ptr& error) noexcept {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& exception) {
    framework::ReportError(kApplicationTitle, exception.what());
  } catch (...) {
    framework::ReportError(kApplicationTitle, "unknown error");
  }
  return ExitStatusFor(error);
}

}  // namespace app
