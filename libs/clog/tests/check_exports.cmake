# Fails unless the shared library exports exactly the public functions.
set(expected
  clog_create clog_destroy clog_close_file clog_setAccessMode
  clog_set_num_retries clog_get_num_retries clog_get_line_length
  clog_get_createtime clog_get_fd clog_error_str clog_new_file
  clog_new_file_nl clog_open_file clog_first_abs_rec clog_last_abs_rec
  clog_first_rec clog_last_rec clog_reset_recs clog_write_rec
  clog_read_abs_rec clog_read_rec clog_read_range fileOpen mmapOpen
  clog_get_num_lines clog_get_slot_length clog_get_form clog_get_slots_used
  clog_open_or_create clog_reopen clog_retire
  clog_read_batch
  clog_sync clog_set_sync
  clog_keep_init clog_keep_mark clog_write_kept clog_read_raw)
execute_process(COMMAND nm -D --defined-only ${LIB} OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()
string(REGEX MATCHALL "[0-9a-f]+ [TtWw] [A-Za-z_][A-Za-z0-9_]*" rows "${out}")
set(found)
foreach(row ${rows})
  string(REGEX REPLACE "^[0-9a-f]+ [TtWw] " "" sym "${row}")
  list(APPEND found ${sym})
endforeach()
list(SORT expected)
list(SORT found)
if(NOT found STREQUAL expected)
  message(FATAL_ERROR "exported: ${found}\nexpected: ${expected}")
endif()
