# The configure step's key rules, over every key file of this folder: an
# "accepted-" file gives the point POINT (hex), a "refused-" file stops with
# a message saying the key is not one P-256 public key.
#   cmake -DSOURCE_DIR=<repository> -DPOINT=<hex> -P tests/keys/check_keys.cmake
file(GLOB keys "${SOURCE_DIR}/tests/keys/*.pem")
set(failures "")
foreach(key IN LISTS keys)
  get_filename_component(name "${key}" NAME)
  execute_process(COMMAND ${CMAKE_COMMAND} -DKEY=${key} -P ${SOURCE_DIR}/cmake/ListPublicKey.cmake
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error
                  OUTPUT_STRIP_TRAILING_WHITESPACE)
  string(REGEX REPLACE "[ \n]+" " " error "${error}")
  if(name MATCHES "^accepted-")
    if(NOT status EQUAL 0 OR NOT output STREQUAL POINT)
      string(APPEND failures "${name}: refused or another point (${status}): ${output} ${error}\n")
    endif()
  elseif(status EQUAL 0 OR NOT error MATCHES "is not one P-256 public key: ")
    string(APPEND failures "${name}: not refused with a reason (${status}): ${output} ${error}\n")
  endif()
endforeach()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
list(LENGTH keys count)
message(STATUS "${count} key files checked")

# A list of key files (the old key and the new one while moving to the new):
# every file is held to the same rules, and a key given twice is refused.
function(check_list keys expected)
  execute_process(COMMAND ${CMAKE_COMMAND} "-DKEY=${keys}" -P ${SOURCE_DIR}/cmake/ListPublicKey.cmake
                  RESULT_VARIABLE status OUTPUT_VARIABLE output ERROR_VARIABLE error)
  string(REGEX REPLACE "[ \n]+" " " error "${error}")
  if(status EQUAL 0 OR NOT error MATCHES "${expected}")
    message(FATAL_ERROR "the list ${keys} is not refused with \"${expected}\" (${status}): ${output} ${error}")
  endif()
endfunction()
set(dir "${SOURCE_DIR}/tests/keys")
check_list("${dir}/accepted-p256.pem;${dir}/refused-rsa.pem" "refused-rsa.pem\\) is not one P-256 public key: an RSA key")
check_list("${dir}/accepted-p256.pem;${dir}/accepted-p256-crlf-line-ends.pem" "holds the same key as")
