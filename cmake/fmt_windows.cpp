// {fmt} compiled once for the MinGW build, which has no packaged {fmt} library to link: the
// library's non-template functions, from its own <fmt/format-inl.h>, and the templates whose
// definitions only that file holds when the library is not header-only (the locale hooks and what
// <fmt/format.h> declares extern). Every other source file then calls them instead of compiling
// its own copy of the formatting code.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {
template locale_ref::locale_ref(const std::locale& loc);
template auto locale_ref::get<std::locale>() const -> std::locale;
template auto thousands_sep_impl<char>(locale_ref) -> thousands_sep_result<char>;
template auto thousands_sep_impl<wchar_t>(locale_ref) -> thousands_sep_result<wchar_t>;
template auto decimal_point_impl(locale_ref) -> char;
template auto decimal_point_impl(locale_ref) -> wchar_t;
}  // namespace detail
FMT_END_NAMESPACE
