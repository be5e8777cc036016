# Writes a C source holding a file's bytes: cmake -DINPUT=FILE -DOUTPUT=FILE.c -DNAME=IDENT -P EmbedBytes.cmake
# gives `const unsigned char IDENT[]` and `const unsigned long IDENT_size`, for programs that carry
# a song image (the library's tests and examples).
file(READ "${INPUT}" hex HEX)
string(LENGTH "${hex}" digits)
math(EXPR size "${digits} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," bytes "${hex}")
string(REGEX REPLACE "(0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,0x..,)" "\\1\n" bytes "${bytes}")
file(WRITE "${OUTPUT}.tmp" "/* ${NAME}: the bytes of ${INPUT}, made by cmake/EmbedBytes.cmake. */\n"
  "const unsigned char ${NAME}[] = {\n${bytes}\n};\nconst unsigned long ${NAME}_size = ${size};\n")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
