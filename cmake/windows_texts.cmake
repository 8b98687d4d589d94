# The zip's texts as a Windows user opens them in Notepad: lines ending in
# CR LF, and plain text rather than the repository's Markdown.
#
#   windows_text(INPUT OUTPUT)        the file, its lines ended by CR LF
#   windows_changelog(INPUT OUTPUT)   CHANGELOG.md as plain text, the same way
#   windows_list(INPUT OUTPUT)        a list of pages with Windows' \ in its paths
#
# Each output is remade when its input changes.

function(bodyweld_write_crlf output text)
  string(REPLACE "\r\n" "\n" text "${text}")
  string(REPLACE "\n" "\r\n" text "${text}")
  file(WRITE ${output} "${text}")
endfunction()

function(windows_text input output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} text)
  bodyweld_write_crlf(${output} "${text}")
endfunction()

function(windows_list input output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} text)
  string(REPLACE "/" "\\" text "${text}")
  bodyweld_write_crlf(${output} "${text}")
endfunction()

# "# Title" and "## Heading" become lines underlined with = and -, as long as
# the heading; `code` becomes "code"; [text](address) becomes text
# (address). Notepad shows the rest of the changelog's Markdown (its "- "
# items, its blank lines) as plain text already. It starts with a byte order
# mark, as it holds more than ASCII and Notepad of older Windows guesses
# ANSI otherwise.
function(windows_changelog input output)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${input})
  file(READ ${input} text)
  string(REPLACE ";" "\\;" text "${text}")
  string(REPLACE "\n" ";" lines "${text}")
  string(ASCII 128 first_continuing)
  string(ASCII 191 last_continuing)
  set(plain "")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "`([^`]*)`" "\"\\1\"" line "${line}")
    string(REGEX REPLACE "\\[([^]]*)\\]\\(([^)]*)\\)" "\\1 (\\2)" line "${line}")
    if(line MATCHES "^(#+) +(.*)$")
      set(heading "${CMAKE_MATCH_2}")
      set(rule "-")
      if(CMAKE_MATCH_1 STREQUAL "#")
        set(rule "=")
      endif()
      # The rule is as long as the heading in characters, not in bytes:
      # each byte that continues a UTF-8 character is no character of its
      # own.
      string(LENGTH "${heading}" bytes)
      string(REGEX REPLACE "[^${first_continuing}-${last_continuing}]" "" continuing "${heading}")
      string(LENGTH "${continuing}" continuing)
      math(EXPR characters "${bytes} - ${continuing}")
      string(REPEAT "${rule}" ${characters} underline)
      string(APPEND plain "${heading}\n${underline}\n")
    else()
      string(APPEND plain "${line}\n")
    endif()
  endforeach()
  string(REGEX REPLACE "\n+$" "\n" plain "${plain}")
  string(ASCII 239 187 191 byte_order_mark)
  bodyweld_write_crlf(${output} "${byte_order_mark}${plain}")
endfunction()
