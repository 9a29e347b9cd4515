// libpq, opened with dlopen the first time a PostgreSQL store is built, so that loading the
// library never needs it. The header gives the declarations only.
#pragma once

#include <libpq-fe.h>

#include <stdexcept>
#include <string>

namespace tarvik::logging::pg {

// libpq could not be opened (or lacks a function this client calls).
class LibraryMissing : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct Libpq {
#define TARVIK_PQ_FUNCTIONS(X)                                                                             \
  X(PQconnectStartParams) X(PQconnectPoll) X(PQstatus) X(PQerrorMessage) X(PQsocket) X(PQfinish)            \
  X(PQsetnonblocking) X(PQsendQueryParams) X(PQsendQuery) X(PQsendPrepare) X(PQsendQueryPrepared) X(PQflush) \
  X(PQconsumeInput) X(PQisBusy) X(PQgetResult) X(PQresultStatus) X(PQresultErrorField) X(PQntuples)       \
  X(PQnfields) X(PQfname) X(PQftype) X(PQgetisnull) X(PQgetvalue) X(PQgetlength) X(PQclear) X(PQgetCancel)   \
  X(PQcancel) X(PQfreeCancel) X(PQconninfoParse) X(PQconninfoFree) X(PQfreemem) X(PQtransactionStatus)     \
  X(PQresultErrorMessage) X(PQlibVersion) X(PQsetNoticeProcessor) X(PQsetNoticeReceiver) X(PQbackendPID)      \
  X(PQputCopyData) X(PQputCopyEnd) X(PQconninfo)
#define TARVIK_PQ_MEMBER(name) decltype(&::name) name = nullptr;
  TARVIK_PQ_FUNCTIONS(TARVIK_PQ_MEMBER)
#undef TARVIK_PQ_MEMBER

  // Pipeline mode (libpq 14 and later); null on older libraries, which send row by row.
  decltype(&::PQenterPipelineMode) PQenterPipelineMode = nullptr;
  decltype(&::PQexitPipelineMode) PQexitPipelineMode = nullptr;
  decltype(&::PQpipelineSync) PQpipelineSync = nullptr;

  // Non-blocking cancel requests (libpq 17 and later; declared here, since older headers lack
  // them); null on older libraries.
  void* (*PQcancelCreate)(PGconn*) = nullptr;
  int (*PQcancelStart)(void*) = nullptr;
  PostgresPollingStatusType (*PQcancelPoll)(void*) = nullptr;
  int (*PQcancelSocket)(const void*) = nullptr;
  void (*PQcancelFinish)(void*) = nullptr;

  // Where a connection went (libpq 12 and later for the address); null on older libraries.
  decltype(&::PQhost) PQhost = nullptr;
  decltype(&::PQhostaddr) PQhostaddr = nullptr;
  decltype(&::PQport) PQport = nullptr;

  // The loaded library; the first call opens it, every call after a failure throws the same
  // LibraryMissing again.
  static const Libpq& get();
};

// Tests: the file name the first get() opens in place of "libpq.so.5" (a name that does not
// exist stands for a machine without the library, which an already loaded libpq cannot).
void set_library_name(std::string name);

}  // namespace tarvik::logging::pg
