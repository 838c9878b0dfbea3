# ma_folder_library(<name> [DEPS ...])
#   One static (position-independent) library per subsystem folder, built
#   from every *.cpp directly in the folder. New files are picked up on the
#   next build (CONFIGURE_DEPENDS), so adding a module needs no CMake edit.
function(ma_folder_library name)
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  add_library(${name} STATIC ${srcs})
  target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR} ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(${name} PUBLIC ${A_DEPS} Threads::Threads)
endfunction()

# ma_folder_tests(<name> [DEPS ...])
#   Every tests/*_test.cpp of the folder becomes its own test program
#   <name>_<file>, linked with the folder's library, the test support
#   library and GoogleTest, and registered with CTest. The tests of store,
#   apiimpl, antispam and delivery also link testsupport_store, those of apiimpl
#   testsupport_api.
function(ma_folder_tests name)
  if(NOT MA_TESTS)
    return()
  endif()
  cmake_parse_arguments(A "" "" "DEPS" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*_test.cpp)
  foreach(t ${tests})
    get_filename_component(base ${t} NAME_WE)
    set(exe ${name}_${base})
    add_executable(${exe} ${t})
    target_link_libraries(${exe} PRIVATE ${name} ${A_DEPS} testsupport GTest::gtest GTest::gtest_main GTest::gmock)
    # Folders at or above the store also get the installation fixtures.
    if(TARGET testsupport_store AND name MATCHES "^(store|apiimpl|antispam|delivery|client|earlier)$")
      target_link_libraries(${exe} PRIVATE testsupport_store)
    endif()
    if(TARGET testsupport_api AND name STREQUAL "apiimpl")
      target_link_libraries(${exe} PRIVATE testsupport_api)
    endif()
    ma_register_test(${exe})
  endforeach()
endfunction()

# The concurrency tests, run again in the thread-checked build (MA_TSAN):
# "<test program>=<GoogleTest filter>".
set(MA_TSAN_TESTS
  "apiimpl_concurrency_test=*"
  "api_processes_exports_test=*TwoProcesses*"
  "api_auth_exports_test=*PlainLogins*"
  "api_enumeration_exports_test=*HandlesOnSeveralThreads*"
  "apiimpl_propnames_test=*ConcurrentFirstCalls*"
  "store_config_test=*ReloadRacingReaders*"
  "store_accounts_test=*ReadersNeverMissAnAccount*:*ADatabaseDeletionNeverHits*"
  "store_accountcache_test=*WalksWhileOthersChangeTheCache*"
  "store_domains_test=*LookupsRunSafelyWhileTheListGrowsAndShrinks*:*ReadTogetherWhileEarlierEntriesGo*:*RecordLookupsWhileTheRecordComesAndGoes*"
  "store_folders_test=*UniqueNamesAcrossThreads*"
  "store_imstore_test=*AppendWaitingForTheLock*:*ConcurrentAppendsStayWholeElements*"
  "platform_fs_test=*LockedOpenHoldsTheFile*"
  "store_clients_test=*ImapDeletesOnlyWhatWasDelivered*:*ImapDownloadThatCannotBeWritten*:*ImapLargeFolderInBlocks*:*ImapFetchAnswerForAnotherMessage*:*ImapMessageDeliveredAfterAFailedOne*"
  "core_sessions_test=*ConcurrentCloses*"
  "core_servicecmd_test=*BusyChannelWaitsOnce*"
  "core_expr_test=*AcrossThreads*"
  "antispam_spamsettings_test=*ReadersSeeOneWholeLoad*"
  "antispam_bayes_test=*ClassifyWhileOneLearns*"
  "antispam_regex_test=*ManyThreads*"
  "antispam_saeval_test=*ScoresWhileRulesReload*"
  "antispam_sa_differential_test=*WhileDebiansFolderReloads*"
  "antispam_spamcheck_test=*ChecksAndLearningWhileSettingsReload*"
  "db_layer_test=*SafeFromManyThreads*"
  "db_connection_test=*ManyThreads*:*Reload*"
  "delivery_handoff_test=*Concurrent*"
  "antispam_challenge_test=*HoldsOfOnePairAreSerialised*"
  "antispam_avengines_test=*ScansFromManyThreads*"
  "delivery_responder_test=*RespondConcurrency*"
  "delivery_textscan_test=*ManyThreads*"
  "core_state_test=*ThreadsArrivingTogether*"
  "api_objects_test=*SavesOfHeldObjectsWhileOthersAreDeleted*"
  "delivery_mailinglist_test=*StoppingAFanOut*:*BatchesOfAHundred*:*PersonalisedCopies*:*PerMinuteLimit*"
  "delivery_sharedwriters_test=*TwoThreads*:*LoginResetWaitsForTheFileLock*"
  "earlier_startup_test=*ReadersNeverSeeAnUninitialisedLibraryDuringReloads*:*DomainReadersSeeTheWholeListDuringReloads*"
  "earlier_domains_test=*LookupsOnThreadsWhileTheListChanges*"
  "client_smtpclient_test=*ConcurrentSendsFromSeveralThreads*:SessionThreads.*:*SessionLoop*"
  "delivery_tarpit_test=*Concurrent*"
  "apiimpl_sharedwriters_test=*TwoThreads*"
  "client_immessage_com_test=*SeveralThreads*"
  "earlier_logins_test=*OnSeveralThreads*"
  "earlier_comserver_test=*EightThreads*:*OtherCallsWait*"
)

# Programs made of long, independent tests (kill loops that fork a process
# per step) that would otherwise run one after another in one CTest entry:
# "<test program>=<parts>". Each part is a CTest entry of its own,
# <program>_<index>, running its share of the tests through GoogleTest's
# sharding, so CTest runs the parts side by side and each stays well inside
# the time limit.
set(MA_SHARDED_TESTS
  "apiimpl_killedsteps_test=12"
  "apiimpl_sharedwriters_test=6"
)

# ma_register_test(<test program>)
#   Registers the program with CTest. In the thread-checked build only the
#   programs of MA_TSAN_TESTS are built (the others leave the default build)
#   and run with their filter, labelled "tsan". Programs of
#   MA_SHARDED_TESTS are registered as their parts.
function(ma_register_test exe)
  set(args "")
  if(MA_TSAN)
    set(filter "")
    foreach(entry ${MA_TSAN_TESTS})
      string(FIND "${entry}" "=" eq)
      string(SUBSTRING "${entry}" 0 ${eq} name)
      if(name STREQUAL exe)
        math(EXPR from "${eq} + 1")
        string(SUBSTRING "${entry}" ${from} -1 filter)
      endif()
    endforeach()
    if(filter STREQUAL "")
      set_target_properties(${exe} PROPERTIES EXCLUDE_FROM_ALL ON)
      return()
    endif()
    set(args "--gtest_filter=${filter}")
  endif()
  set(parts 1)
  foreach(entry ${MA_SHARDED_TESTS})
    string(REPLACE "=" ";" pair "${entry}")
    list(GET pair 0 name)
    if(name STREQUAL exe)
      list(GET pair 1 parts)
    endif()
  endforeach()
  if(parts EQUAL 1)
    ma_add_test_entry(${exe} ${exe} "" "${args}")
    return()
  endif()
  math(EXPR last "${parts} - 1")
  foreach(index RANGE ${last})
    ma_add_test_entry(${exe}_${index} ${exe}
      "GTEST_TOTAL_SHARDS=${parts};GTEST_SHARD_INDEX=${index}" "${args}")
  endforeach()
endfunction()

# ma_add_test_entry(<CTest name> <test program> <extra environment> <args>)
function(ma_add_test_entry test exe env args)
  if(MA_SANITIZE)
    # See run-test.sh: a crash of LeakSanitizer's own tracer after a
    # passing run is run again once.
    add_test(NAME ${test} COMMAND ${CMAKE_SOURCE_DIR}/cmake/run-test.sh $<TARGET_FILE:${exe}> ${args})
  else()
    add_test(NAME ${test} COMMAND ${exe} ${args})
  endif()
  set_tests_properties(${test} PROPERTIES TIMEOUT 600
    ENVIRONMENT "MA_SOURCE_DIR=${CMAKE_SOURCE_DIR};${env}")
  if(MA_TSAN)
    set_tests_properties(${test} PROPERTIES LABELS tsan)
  endif()
endfunction()
