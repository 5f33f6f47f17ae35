# Turns the reference hash table (one "path,digest" line per row, in table
# order) into C++ source, so the program never parses it at run time.
# Usage: cmake -DINPUT=table.csv -DOUTPUT=table.cpp -P EmbedHashTable.cmake
#
# Lines starting with "#" and empty lines are skipped; a line ends at LF or
# CR LF. The path runs up to the last comma. A row is refused (the build
# stops) unless its path is non-empty printable ASCII and its digest is 32
# lowercase hexadecimal digits; an empty table is refused too.
#
# Each literal carries its length, so the compiler does not work out 17,000
# string lengths at compile time (half the compile time of the output).

file(READ "${INPUT}" content)

# ";" separates CMake list items, "[" / "]" and a backslash before ";"
# change how lists split; all are legal in the rows, so they stand in as
# control characters (which no valid row holds) until each row is taken apart.
string(ASCII 1 semicolon_mark)
string(ASCII 2 open_bracket_mark)
string(ASCII 3 close_bracket_mark)
string(ASCII 4 backslash_mark)
string(REPLACE "\\" "${backslash_mark}" content "${content}")
string(REPLACE ";" "${semicolon_mark}" content "${content}")
string(REPLACE "[" "${open_bracket_mark}" content "${content}")
string(REPLACE "]" "${close_bracket_mark}" content "${content}")
string(REPLACE "\r\n" "\n" content "${content}")
string(REPLACE "\n" ";" rows "${content}")

set(body "")
set(count 0)
set(line_number 0)
foreach(row IN LISTS rows)
  math(EXPR line_number "${line_number} + 1")
  if(row STREQUAL "" OR row MATCHES "^#")
    continue()
  endif()
  string(REPLACE "${semicolon_mark}" ";" row "${row}")
  string(REPLACE "${open_bracket_mark}" "[" row "${row}")
  string(REPLACE "${close_bracket_mark}" "]" row "${row}")
  string(REPLACE "${backslash_mark}" "\\" row "${row}")
  string(FIND "${row}" "," comma REVERSE)
  if(comma LESS 1)
    message(FATAL_ERROR "${INPUT}:${line_number}: not a \"path,digest\" row: ${row}")
  endif()
  string(SUBSTRING "${row}" 0 ${comma} path)
  math(EXPR digest_start "${comma} + 1")
  string(SUBSTRING "${row}" ${digest_start} -1 digest)
  if(NOT digest MATCHES "^[0-9a-f]+$")
    message(FATAL_ERROR "${INPUT}:${line_number}: the digest is not lowercase hexadecimal: ${row}")
  endif()
  string(LENGTH "${digest}" digest_length)
  if(NOT digest_length EQUAL 32)
    message(FATAL_ERROR "${INPUT}:${line_number}: the digest does not have 32 digits: ${row}")
  endif()
  if(NOT path MATCHES "^[ -~]+$")
    message(FATAL_ERROR "${INPUT}:${line_number}: the path is not printable ASCII: ${row}")
  endif()
  string(LENGTH "${path}" path_length)
  string(REPLACE "\\" "\\\\" path "${path}")
  string(REPLACE "\"" "\\\"" path "${path}")
  string(REPLACE "?" "\\?" path "${path}")
  string(APPEND body "    {{\"${path}\", ${path_length}}, {\"${digest}\", 32}},\n")
  math(EXPR count "${count} + 1")
endforeach()

if(count EQUAL 0)
  message(FATAL_ERROR "${INPUT} holds no rows")
endif()

file(WRITE "${OUTPUT}.tmp" "// Generated from assets/initial_hashes.csv; do not edit.
#include \"patcher/initial_hashes.h\"

namespace dorazo {

namespace {
constexpr InitialHash table[${count}] = {
${body}};
}  // namespace

std::span<const InitialHash> initial_hashes() { return table; }

}  // namespace dorazo
")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
