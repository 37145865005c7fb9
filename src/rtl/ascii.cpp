#include "rtl/ascii.h"

namespace zanpost {

std::string ascii_upper(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = ascii_upper(c);
    return out;
}

std::string ascii_lower(std::string_view text)
{
    std::string out(text);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

}  // namespace zanpost
