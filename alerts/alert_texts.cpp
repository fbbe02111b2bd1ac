// The instructions of the extension-setup alert, line by line: the blanks at the start and end of
// lines are meant (the lines are aligned under their numbers), so each line is one literal here.
//
// On Linux the sentinel runs as the system unit wardhost-vigil.service: the agent asks systemd to
// start it, and polkit asks the user to approve that start; where the user cannot, an administrator
// enables the unit. The alert says so.
//
// Which of the two texts is shown follows the system's major version (text B for exactly 15). On
// macOS the two texts differ because version 15 moved the extension settings; the version a Linux
// system reports (the OSMajorVersion setting) says nothing about how the unit is approved, so both
// texts are the same Linux text and the rule stays only so that every version shows it.
#include "alerts/alert_texts.h"

namespace alerts {
namespace {

constexpr std::string_view kLinuxInstructions =
    "1. 보호 기능을 사용하려면 Vigil 서비스(wardhost-vigil.service)가\n"
    "   실행되어야 합니다. 인증 창이 뜨면 서비스 시작을 승인해주세요.\n"
    "\n"
    "2. 인증 창이 뜨지 않거나 승인할 수 없으면, 관리자에게\n"
    "   아래 명령으로 서비스를 켜 달라고 요청해주세요.\n"
    "   sudo systemctl enable --now wardhost-vigil.service\n"
    "\n"
    " 위 조치 이후에도 계속해서 팝업이 뜰 경우, 관리자에게\n"
    " 아래 명령으로 Vigil을 다시 시작해 달라고 요청해주시기 바랍니다.\n"
    "   sudo systemctl restart wardhost-vigil.service";

}  // namespace

const std::string_view kInstructionsA = kLinuxInstructions;
const std::string_view kInstructionsB = kLinuxInstructions;

std::string_view instructionsFor(int osMajorVersion) {
  return osMajorVersion == 15 ? kInstructionsB : kInstructionsA;
}

}  // namespace alerts
