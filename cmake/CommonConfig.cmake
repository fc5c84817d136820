# Settings every target of ours links: language level, warnings, build settings.
add_library(tessaly_common_cfg INTERFACE)
target_compile_features(tessaly_common_cfg INTERFACE cxx_std_23)
set(CMAKE_CXX_EXTENSIONS OFF)
target_compile_options(tessaly_common_cfg INTERFACE
  $<$<CXX_COMPILER_ID:GNU,Clang>:-Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion>
  $<$<AND:$<CXX_COMPILER_ID:GNU,Clang>,$<BOOL:${TESSALY_WERROR}>>:-Werror>)
target_compile_definitions(tessaly_common_cfg INTERFACE
  TESSALY_VERSION="${PROJECT_VERSION}"
  TESSALY_DEFAULT_SERVER="${TESSALY_DEFAULT_SERVER}"
  TESSALY_API_KEY_PREFIX="${TESSALY_API_KEY_PREFIX}"
  $<$<PLATFORM_ID:Windows>:WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00 UNICODE _UNICODE>)
