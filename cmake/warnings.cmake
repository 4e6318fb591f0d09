# Warnings are errors for the project's own code only; dependency headers are system headers.
function(korvalith_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wpedantic -Werror
    -Wno-missing-field-initializers)
endfunction()
