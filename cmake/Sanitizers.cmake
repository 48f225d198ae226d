# AddressSanitizer (with LeakSanitizer) and UndefinedBehaviorSanitizer over every
# target; any report stops the program.
add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
