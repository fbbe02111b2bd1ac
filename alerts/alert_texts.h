// The fixed texts of the two alert windows. The Korean literals are what the user reads; leading
// blanks, trailing blanks and empty lines of the instructions are part of them.
#pragma once

#include <string_view>

namespace alerts {

// VigilAlert: the extension-setup alert.
inline constexpr std::string_view kVigilAlertTitle = "Vigil Alert";
inline constexpr std::string_view kVigilAlertHeading = "Mac Pellux를 위한 추가 설정 필요";
inline constexpr std::string_view kConfirmLabel = "확인";

// Instructions for every operating-system major version but 15: approve the start of the system
// unit wardhost-vigil.service, or ask an administrator to enable it (ten lines).
extern const std::string_view kInstructionsA;
// Instructions for major version 15. The version has no bearing on Linux: the same text as A (see
// alert_texts.cpp).
extern const std::string_view kInstructionsB;

// The instructions shown on a system of major version `osMajorVersion`: text B for exactly 15,
// text A for any other.
std::string_view instructionsFor(int osMajorVersion);

// Haltnote: the remote-app termination alert.
inline constexpr std::string_view kHaltnoteMessage = "원격 앱 감지됨";
inline constexpr std::string_view kHaltnoteInformative =
    "보호 프로그램 실행 중 원격 앱 실행이 감지되어, 원격 앱이 강제 종료되었습니다.";

}  // namespace alerts
