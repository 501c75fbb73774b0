#pragma once
// Which system this build is for: the one question portable code asks of the platform. Code that
// differs in more than a value (system headers, system calls) lives in a module's linux/ or
// windows/ subfolder instead, and the build takes the platform's folder.

namespace kavo {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

}  // namespace kavo
