# Signs Windows programs (Authenticode) with Debian's osslsigncode and the
# operator's code-signing certificate, named in the environment:
#   DORAZO_SIGN_PKCS12         the certificate with its private key, a PKCS#12
#                              file (.pfx or .p12)
#   DORAZO_SIGN_PASSWORD       its password, when it has one
#   DORAZO_SIGN_TIMESTAMP_URL  an RFC 3161 time-stamp server, so the signature
#                              stays valid after the certificate expires (optional)
# Run in two ways (cmake/CPackProjectConfig.cmake.in sets both up when
# DORAZO_SIGN_PKCS12 is set):
#   cmake -DDORAZO_SIGN_FILE=FILE -P cmake/SignWindows.cmake
#       signs FILE in place (makensis runs it for the uninstaller and the installer);
#   as one of cpack's CPACK_PRE_BUILD_SCRIPTS
#       signs every .exe cpack has staged, after they are stripped.
# The password reaches osslsigncode in a file readable by this user alone,
# never on a command line.
cmake_minimum_required(VERSION 3.20)

if("$ENV{DORAZO_SIGN_PKCS12}" STREQUAL "")
  message(FATAL_ERROR "SignWindows: DORAZO_SIGN_PKCS12 names no certificate")
endif()
if(NOT EXISTS "$ENV{DORAZO_SIGN_PKCS12}")
  message(FATAL_ERROR "SignWindows: no certificate at DORAZO_SIGN_PKCS12=$ENV{DORAZO_SIGN_PKCS12}")
endif()
find_program(_osslsigncode osslsigncode)
if(NOT _osslsigncode)
  message(FATAL_ERROR "SignWindows: osslsigncode is missing (scripts/install-deps --windows)")
endif()

function(dorazo_sign file)
  set(_options -pkcs12 "$ENV{DORAZO_SIGN_PKCS12}" -h sha256 -n "Dorazo Patcher")
  if(NOT "$ENV{DORAZO_SIGN_PASSWORD}" STREQUAL "")
    string(RANDOM LENGTH 12 _random)
    set(_password_file "${file}.${_random}.password")
    file(WRITE "${_password_file}" "")
    file(CHMOD "${_password_file}" PERMISSIONS OWNER_READ OWNER_WRITE)
    file(WRITE "${_password_file}" "$ENV{DORAZO_SIGN_PASSWORD}")
    list(APPEND _options -readpass "${_password_file}")
  endif()
  if(NOT "$ENV{DORAZO_SIGN_TIMESTAMP_URL}" STREQUAL "")
    list(APPEND _options -ts "$ENV{DORAZO_SIGN_TIMESTAMP_URL}")
  endif()
  # osslsigncode writes a new file; it replaces the unsigned one.
  execute_process(COMMAND "${_osslsigncode}" sign ${_options} -in "${file}" -out "${file}.signed"
                  RESULT_VARIABLE _status OUTPUT_VARIABLE _output ERROR_VARIABLE _output)
  if(_password_file)
    file(REMOVE "${_password_file}")
  endif()
  if(NOT _status EQUAL 0)
    file(REMOVE "${file}.signed")
    message(FATAL_ERROR "SignWindows: cannot sign ${file}: ${_output}")
  endif()
  file(RENAME "${file}.signed" "${file}")
  message(STATUS "Signed ${file}")
endfunction()

if(DEFINED DORAZO_SIGN_FILE)
  dorazo_sign("${DORAZO_SIGN_FILE}")
elseif(DEFINED CPACK_TEMPORARY_DIRECTORY)
  file(GLOB_RECURSE _programs "${CPACK_TEMPORARY_DIRECTORY}/*.exe")
  foreach(_program IN LISTS _programs)
    dorazo_sign("${_program}")
  endforeach()
else()
  message(FATAL_ERROR "SignWindows: give -DDORAZO_SIGN_FILE=FILE, or run it from cpack")
endif()
