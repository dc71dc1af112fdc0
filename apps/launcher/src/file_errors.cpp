/*
 * Adds to the cause of a failed file step a Korean sentence naming the path concerned. The cause
 * is taken by value and moved into the result, so a caller hands it over.
 */
#include "hv/launcher/file_errors.hpp"

namespace hv::launcher {

Error create_folder_error(Error cause, const std::filesystem::path& folder) {
    return std::move(cause).context(folder.string() + " 폴더를 만들지 못했다");
}

Error open_error(Error cause, const std::filesystem::path& file) {
    return std::move(cause).context(file.string() + " 를 열지 못했다");
}

// The path named is the temporary file's, not the target's.
Error write_into_error(Error cause, const std::filesystem::path& temporary) {
    return std::move(cause).context(temporary.string() + " 에 쓰지 못했다");
}

Error move_file_error(Error cause, const std::filesystem::path& target) {
    return std::move(cause).context(target.string() + " 로 옮기지 못했다");
}

Error kiosk_id_content_error(Error cause, const std::filesystem::path& file) {
    return std::move(cause).context(file.string() + " 의 내용이 키오스크 ID 가 아니다. 파일을 직접 확인해야 한다");
}

}  // namespace hv::launcher
