#pragma once
// Sample identities, and the identity checks' refusal texts in their two pieces around the
// quoted input, as the codec and every reader of the messages pass them on.
#include <string>

namespace hv::proto::samples {

inline const std::string kKiosk = "KSK-7QF2K3M9";
inline const std::string kCode = "M4T8-W2QD-9KXR";
inline const std::string kKeyHex = "02" + std::string(64, 'a');
// Token bytes 0, 1, ... 31.
inline const std::string kTokenHex = "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f";

inline const std::string kKioskFirst = "키오스크 ID 형식이 아니다: ";
inline const std::string kKioskLast = " (예: KSK-7QF2K3M9)";
inline const std::string kCodeFirst = "확인 코드 형식이 아니다: ";
inline const std::string kCodeLast = " (예: M4T8-W2QD-9KXR)";
inline const std::string kVersionFirst = "릴리스 버전 형식이 아니다: ";
inline const std::string kVersionLast = " (영문·숫자·`.`·`-`·`_`, 영문이나 숫자로 시작, 40자까지. 예: 2026.11.09-1)";
inline const std::string kNameFirst = "iot-api 이름 형식이 아니다: ";
inline const std::string kNameLast = " (영문 소문자·숫자·`-`·`_`, 영문 소문자나 숫자로 시작, 20자까지. 예: dev)";
inline const std::string kUrlFirst = "iot-api 주소 형식이 아니다: ";
inline const std::string kUrlLast = " (https:// 나 http:// 로 시작하는 주소, 200자까지)";
inline const std::string kKeyMessage = "기기 공개키 형식이 아니다 (P-256 SEC1 압축 33바이트, 16진수)";

}  // namespace hv::proto::samples
