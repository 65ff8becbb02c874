# Records, signing, keychain service, API client and resolver check.
target_sources(core PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/JsonRecord.h ${CMAKE_CURRENT_LIST_DIR}/JsonRecord.cpp
  ${CMAKE_CURRENT_LIST_DIR}/Models.h ${CMAKE_CURRENT_LIST_DIR}/Models.cpp
  ${CMAKE_CURRENT_LIST_DIR}/RequestError.h ${CMAKE_CURRENT_LIST_DIR}/RequestError.cpp
  ${CMAKE_CURRENT_LIST_DIR}/DeviceSigner.h ${CMAKE_CURRENT_LIST_DIR}/DeviceSigner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/KeychainService.h ${CMAKE_CURRENT_LIST_DIR}/KeychainService.cpp
  ${CMAKE_CURRENT_LIST_DIR}/NetworkService.h ${CMAKE_CURRENT_LIST_DIR}/NetworkService.cpp
)
