# cmake -DIN=file -DOUT=file.inc -P raw_string.cmake: the file's text as one C++ raw string literal.
file(READ "${IN}" text)
file(WRITE "${OUT}.tmp" "R\"VLRAW(${text})VLRAW\"\n")
file(RENAME "${OUT}.tmp" "${OUT}")
