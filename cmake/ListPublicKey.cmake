# The operator's public key, read at configure time: the file must hold
# exactly one PEM "PUBLIC KEY" block of a P-256 key with its curve named and
# its point uncompressed, and nothing else. Anything else stops the configure
# with the reason. The program embeds the raw 65-byte point (0x04, X, Y), the
# bytes both signature back-ends take; app/signature.cpp applies the same
# rules to a key file given at run time.
#
#   include(cmake/ListPublicKey.cmake)
#   dorazo_list_public_key_point(<pem file> <out var>)   sets <out var> to the
#                                                        point as lowercase hex
#   dorazo_list_public_key_points(<pem files> <out var>) the same for a list of
#                                                        files (the operator's
#                                                        old and new key while
#                                                        moving to the new one):
#                                                        the points one after
#                                                        the other; a key given
#                                                        twice stops the configure
#
# Script mode, for the tests: cmake -DKEY=<pem files> -P cmake/ListPublicKey.cmake
# prints each point as hex on a line of its own, or fails with the reason.

# One SubjectPublicKeyInfo is accepted: SEQUENCE { SEQUENCE { id-ecPublicKey,
# prime256v1 }, BIT STRING { 04 X Y } }, 91 bytes, of which these come first.
set(_DORAZO_P256_SPKI_PREFIX "3059301306072a8648ce3d020106082a8648ce3d030107034200")
set(_DORAZO_EC_PUBLIC_KEY_OID "06072a8648ce3d0201")
set(_DORAZO_P256_OID "06082a8648ce3d030107")
set(_DORAZO_RSA_OID "06092a864886f70d010101")
set(_DORAZO_BASE64 "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/")

# Decodes base64 text (blanks already removed, "=" padding allowed at the
# end) into lowercase hex; FATAL_ERROR on any other character.
function(_dorazo_base64_to_hex text out_var context)
  string(REGEX REPLACE "=+$" "" text "${text}")
  string(LENGTH "${text}" length)
  set(hex "")
  set(bits 0)
  set(bit_count 0)
  set(digits "0123456789abcdef")
  if(length GREATER 0)
    math(EXPR last "${length} - 1")
    foreach(i RANGE 0 ${last})
      string(SUBSTRING "${text}" ${i} 1 char)
      string(FIND "${_DORAZO_BASE64}" "${char}" value)
      if(value LESS 0)
        message(FATAL_ERROR "${context}: the PEM block is not valid base64")
      endif()
      math(EXPR bits "((${bits} << 6) | ${value}) & 65535")
      math(EXPR bit_count "${bit_count} + 6")
      if(bit_count GREATER_EQUAL 8)
        math(EXPR bit_count "${bit_count} - 8")
        math(EXPR byte "(${bits} >> ${bit_count}) & 255")
        math(EXPR high "${byte} >> 4")
        math(EXPR low "${byte} & 15")
        string(SUBSTRING "${digits}" ${high} 1 high_digit)
        string(SUBSTRING "${digits}" ${low} 1 low_digit)
        string(APPEND hex "${high_digit}${low_digit}")
      endif()
    endforeach()
  endif()
  set(${out_var} "${hex}" PARENT_SCOPE)
endfunction()

function(dorazo_list_public_key_point pem_file out_var)
  set(context "DORAZO_LIST_PUBLIC_KEY (${pem_file}) is not one P-256 public key")
  if(NOT EXISTS "${pem_file}" OR IS_DIRECTORY "${pem_file}")
    message(FATAL_ERROR "DORAZO_LIST_PUBLIC_KEY: no such file: ${pem_file}")
  endif()
  file(READ "${pem_file}" pem)
  string(REGEX MATCHALL "-----BEGIN [^-]*-----" headers "${pem}")
  list(LENGTH headers block_count)
  if(block_count EQUAL 0)
    if(pem MATCHES "^[ \t\r\n]*$")
      message(FATAL_ERROR "${context}: the file is empty")
    endif()
    message(FATAL_ERROR "${context}: no PEM block")
  endif()
  if(headers MATCHES "PRIVATE KEY")
    message(FATAL_ERROR "${context}: a private key: give the public key (the .pub.pem file); "
                        "the private key never comes near the build")
  endif()
  if(headers MATCHES "CERTIFICATE")
    message(FATAL_ERROR "${context}: a certificate: give the public key alone")
  endif()
  if(NOT block_count EQUAL 1)
    message(FATAL_ERROR "${context}: ${block_count} PEM blocks: give exactly one public key")
  endif()
  if(NOT pem MATCHES "^[ \t\r\n]*-----BEGIN PUBLIC KEY-----([A-Za-z0-9+/= \t\r\n]*)-----END PUBLIC KEY-----[ \t\r\n]*$")
    if(NOT headers STREQUAL "-----BEGIN PUBLIC KEY-----")
      message(FATAL_ERROR "${context}: a ${headers} block, not a PUBLIC KEY")
    endif()
    message(FATAL_ERROR "${context}: text outside the PEM block, or a block that is not base64")
  endif()
  string(REGEX REPLACE "[ \t\r\n]" "" body "${CMAKE_MATCH_1}")
  _dorazo_base64_to_hex("${body}" der "${context}")

  string(LENGTH "${der}" der_length)
  string(LENGTH "${_DORAZO_P256_SPKI_PREFIX}" prefix_length)
  string(FIND "${der}" "${_DORAZO_P256_SPKI_PREFIX}04" prefix_at)
  if(NOT der_length EQUAL 182 OR NOT prefix_at EQUAL 0)
    string(FIND "${der}" "${_DORAZO_RSA_OID}" rsa_at)
    string(FIND "${der}" "${_DORAZO_EC_PUBLIC_KEY_OID}" ec_at)
    if(rsa_at GREATER_EQUAL 0)
      set(reason "an RSA key, not an ECDSA P-256 key")
    elseif(ec_at LESS 0)
      set(reason "not an ECDSA key (an ECDSA P-256 key is needed)")
    else()
      string(LENGTH "${_DORAZO_EC_PUBLIC_KEY_OID}" oid_length)
      math(EXPR parameters_at "${ec_at} + ${oid_length}")
      string(SUBSTRING "${der}" ${parameters_at} -1 parameters)
      string(FIND "${parameters}" "${_DORAZO_P256_OID}" p256_at)
      if(p256_at EQUAL 0)
        set(reason "a P-256 key whose point is not in uncompressed form (write it with -conv_form uncompressed)")
      elseif(parameters MATCHES "^30")
        set(reason "a key with explicit curve parameters (write it with its curve named: -param_enc named_curve)")
      else()
        set(reason "an elliptic-curve key of another curve than P-256")
      endif()
    endif()
    message(FATAL_ERROR "${context}: ${reason}")
  endif()
  string(SUBSTRING "${der}" ${prefix_length} -1 point)
  set(${out_var} "${point}" PARENT_SCOPE)
endfunction()

function(dorazo_list_public_key_points pem_files out_var)
  set(points "")
  set(seen "")
  foreach(pem_file IN LISTS pem_files)
    dorazo_list_public_key_point("${pem_file}" point)
    list(FIND seen "${point}" earlier)
    if(earlier GREATER_EQUAL 0)
      list(GET pem_files ${earlier} earlier_file)
      message(FATAL_ERROR "DORAZO_LIST_PUBLIC_KEY: ${pem_file} holds the same key as ${earlier_file}: "
                          "give each key once")
    endif()
    list(APPEND seen "${point}")
    string(APPEND points "${point}")
  endforeach()
  set(${out_var} "${points}" PARENT_SCOPE)
endfunction()

# The point as the elements of a C++ array: "0x04, 0x.., ...".
function(dorazo_hex_to_array_elements hex out_var)
  string(REGEX REPLACE "(..)" "0x\\1, " elements "${hex}")
  string(REGEX REPLACE ", $" "" elements "${elements}")
  set(${out_var} "${elements}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT DEFINED KEY)
    message(FATAL_ERROR "usage: cmake -DKEY=<pem file> -P ${CMAKE_CURRENT_LIST_FILE}")
  endif()
  dorazo_list_public_key_points("${KEY}" all_points)  # every file, and each key once
  foreach(key_file IN LISTS KEY)
    dorazo_list_public_key_point("${key_file}" point)
    execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${point}")
  endforeach()
endif()
