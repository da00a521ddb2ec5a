# Warnings for the project's own targets (not for third-party code such as GoogleTest).
function(veltrosa_warnings target)
  target_compile_options(${target} PRIVATE
    -Wall -Wextra -Wpedantic -Wshadow -Wformat=2 -Wcast-align
    $<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor -Woverloaded-virtual>
    $<$<BOOL:${VELTROSA_WERROR}>:-Werror>)
endfunction()
