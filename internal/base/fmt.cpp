// fmt's implementation, compiled once for the whole program. Debian ships fmt's code only in
// its headers and a shared library, and zarnu links statically; every other file includes fmt's
// light headers alone and links this one.
//
// The explicit instantiations are those that fmt's own library build makes: the templates that
// its headers declare for char and wchar_t but define only here.
#include <fmt/format-inl.h>

FMT_BEGIN_NAMESPACE
namespace detail {

template FMT_API auto dragonbox::to_decimal(float x) noexcept -> dragonbox::decimal_fp<float>;
template FMT_API auto dragonbox::to_decimal(double x) noexcept -> dragonbox::decimal_fp<double>;

template FMT_API locale_ref::locale_ref(const std::locale& loc);
template FMT_API auto locale_ref::get<std::locale>() const -> std::locale;

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<char>;
template FMT_API auto decimal_point_impl(locale_ref) -> char;
template FMT_API void buffer<char>::append(const char*, const char*);
template FMT_API void vformat_to(buffer<char>&, string_view,
                                 basic_format_args<FMT_BUFFER_CONTEXT(char)>, locale_ref);

template FMT_API auto thousands_sep_impl(locale_ref) -> thousands_sep_result<wchar_t>;
template FMT_API auto decimal_point_impl(locale_ref) -> wchar_t;
template FMT_API void buffer<wchar_t>::append(const wchar_t*, const wchar_t*);

}  // namespace detail

// The formatter of strings that the formatters of this program's own types (errors, paths)
// derive from: declared in fmt's light header, defined in the heavy one.
template auto formatter<string_view, char>::format(const string_view&, format_context&) const
    -> decltype(std::declval<format_context&>().out());

FMT_END_NAMESPACE
