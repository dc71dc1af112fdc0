#pragma once
// The launcher's texts for failed file steps: each puts the path and what failed in front of
// the underlying error, which stays in the chain as its cause. Paths are shown as the
// platform writes them.
#include <filesystem>

#include "hv/error.hpp"

namespace hv::launcher {

// "<folder> 폴더를 만들지 못했다"
Error create_folder_error(Error cause, const std::filesystem::path& folder);
// "<file> 를 열지 못했다"
Error open_error(Error cause, const std::filesystem::path& file);
// "<temporary file> 에 쓰지 못했다"
Error write_into_error(Error cause, const std::filesystem::path& temporary);
// "<target> 로 옮기지 못했다"
Error move_file_error(Error cause, const std::filesystem::path& target);
// "<file> 의 내용이 키오스크 ID 가 아니다. 파일을 직접 확인해야 한다"
Error kiosk_id_content_error(Error cause, const std::filesystem::path& file);

}  // namespace hv::launcher
