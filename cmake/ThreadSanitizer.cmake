# ThreadSanitizer over every target: the parallel driver's threads and the
# tool's jobs. Any report stops the program (TSAN_OPTIONS=halt_on_error=1).
add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
add_link_options(-fsanitize=thread)
