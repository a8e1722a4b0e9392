#include "support/url.hpp"

namespace support {

std::string_view text(UrlError) noexcept { return "invalid URL"; }

Result<Url, UrlError> Url::parse(std::string_view, const Url*) { return Err{UrlError::RelativeWithoutBase}; }

}  // namespace support
