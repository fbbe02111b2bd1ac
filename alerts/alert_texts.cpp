// The instructions of the extension-setup alert, line by line: the blanks at the start and end of
// lines are meant (the lines are aligned under their numbers), so each line is one literal here.
#include "alerts/alert_texts.h"

namespace alerts {

const std::string_view kInstructionsA =
    "1. \"시스템 설정 - 개인정보 보호 및 보안\"의 하단부에서,\n"
    "   \"Wardhost\"의 시스템 소프트웨어 설치를 허용해주세요. \n"
    "\n"
    "2. \"시스템 설정 - 개인정보 보호 및 보안 - 개인정보보호 - 전체 디스크 접근 권한\"에서,\n"
    "   \"Vigil\"를 허용해주세요.\n"
    "\n"
    " 위 조치 이후에도 계속해서 팝업이 뜰 경우, 활성 상태 보기.app에서\n"
    " com.kalvori.localwardhost.Vigil를 강제종료 하여\n"
    " Vigil를 새로고침 해주시기 바랍니다.";

const std::string_view kInstructionsB =
    "1. \"시스템 설정 - 일반 - 로그인 항목 및 확장 프로그램\"에서,\n"
    "  끝점 보안 확장 프로그램(Endpoint Security Framework) 항목의 \" i \"를 눌러\n"
    "  Wardhost.app을 활성화 시켜주세요.\n"
    "\n"
    "2.\"시스템 설정 - 개인정보 보호 및 보안 - 전체디스크접근권한\"에서,\n"
    "  \"Vigil\"를 허용해주세요. \n"
    "\n"
    " 위 조치 이후에도 계속해서 팝업이 뜰 경우, 활성 상태 보기.app에서\n"
    " com.kalvori.localwardhost.Vigil를 강제종료 하여\n"
    " Vigil를 새로고침 해주시기 바랍니다.";

std::string_view instructionsFor(int osMajorVersion) {
  return osMajorVersion == 15 ? kInstructionsB : kInstructionsA;
}

}  // namespace alerts
