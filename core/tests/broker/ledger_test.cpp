/*
 * Tests a ledger that keeps one file of JSON lines per operation, where a row carries its own
 * SHA-256 digest and, as "previous", the digest of the row before it. Tests write rows through a
 * chain object that holds the operation, binding and tail digest between appends, then check the
 * returned error code, the raw bytes on disk and the rows read back. The load tests skip the
 * ledger's own writer and put hand-made bytes under a journal name. Later tests cover file modes
 * and file kinds, the in-memory diagnostic summaries, and the one-time reservation of
 * authorization forms. The fixture gives each test its own folder and ledger, so no journal passes
 * from one test to the next.
 */
#include "core/broker/ledger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/broker/live_gate_schema.h"
#include "core/tests/broker/ledger_test_support.h"
#include "platform/crypto.h"

namespace morve {
namespace {

using namespace ledger_test;
using Code = V2BrokerErrorCode;

// One append to try as the second row of a fresh journal. The label is printed on failure, because
// the cases run in a loop and the reported source position would be the same for all of them.
struct RowCase {
  std::string label;
  std::string phase;
  V2LedgerAppend optional;
  std::optional<Code> expected;  // nothing: the row is written
};

// Shared base of the tests. The ledger is opened for the current user's uid, which the constructor
// compares with the owner of the folder.
class LedgerTest : public ::testing::Test {
 protected:
  std::filesystem::path journalPath(const Uuid& operation) const {
    return folder.path() / V2BrokerLedger::name(operation);
  }
  std::string journalText(const Chain& chain) const {
    return readText(journalPath(chain.operation));
  }

  // A journal of one "OPERATION_BOUND" row, ready for the row under test.
  Chain boundChain() {
    Chain chain;
    chain.append(ledger, "OPERATION_BOUND");
    return chain;
  }

  // Each case is the second row of its own journal; a refused one leaves
  // the journal byte for byte as it was.
  void expectRowCases(const std::vector<RowCase>& cases) {
    // A fresh chain for each case keeps the cases apart: a row accepted in one case can't move the
    // tail that the next case builds on.
    for (const RowCase& rowCase : cases) {
      Chain chain = boundChain();
      const std::string before = journalText(chain);
      // An empty result means the append threw no error, so one comparison with the optional
      // expected code covers both accepted and refused cases.
      const auto error = errorOf([&] { chain.append(ledger, rowCase.phase, rowCase.optional); });
      EXPECT_EQ(error, rowCase.expected) << rowCase.label;
      if (error) {
        // Comparing bytes and not parsed rows also catches a partial line, or a row written first
        // and only then refused.
        EXPECT_EQ(journalText(chain), before) << rowCase.label;
      } else {
        // The two rows are the "OPERATION_BOUND" row and the case's own. Reading them back also
        // proves that the load accepts what the append wrote.
        EXPECT_EQ(ledger.rows(chain.operation).size(), 2u) << rowCase.label;
      }
    }
  }

  // The folder must stay declared before the ledger. Members are built in declaration order, and
  // the ledger's initializer needs the folder's path; on teardown the ledger goes first, while its
  // folder still exists.
  TemporaryFolder folder;
  V2BrokerLedger ledger{folder.path(), static_cast<std::uint32_t>(::getuid())};
};

// A set drops the order of the keys, so comparing two of these finds missing and extra keys alike
// but says nothing about how the line was written.
std::set<std::string> keysOf(const Json& row) {
  std::set<std::string> keys;
  for (const auto& item : row.items()) keys.insert(item.key());
  return keys;
}

// The first set is taken by value, so adding to it leaves the caller's set, such as the shared
// constant below, as it was.
std::set<std::string> plus(std::set<std::string> keys, const std::set<std::string>& more) {
  keys.insert(more.begin(), more.end());
  return keys;
}

// The 16 keys of a row appended without optional values. Other rows hold these plus the keys of
// their kind, for example 16 + 2 = 18 for a first row with both owner values.
const std::set<std::string> kAlwaysPresentKeys = {"sequence",
                                                  "previous",
                                                  "phase",
                                                  "operation_uuid",
                                                  "target_token_digest",
                                                  "target_token_version",
                                                  "target_generation",
                                                  "profile_id",
                                                  "profile_version",
                                                  "profile_digest",
                                                  "manifest_digest",
                                                  "source_journal_anchor",
                                                  "physical_authority",
                                                  "production_complete",
                                                  "ready",
                                                  "digest"};

// ---- The stored bytes --------------------------------------------------

TEST_F(LedgerTest, WritesTheFirstRowAsItsExactRowEncoding) {
  const Uuid operation = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  // The row's text after its opening brace and without the digest. Keys are in sorted order with
  // no spaces, and the "/" in the generation is written as "\/". It is spelled out by hand so that
  // a change in the encoder can't change the expected value along with it.
  const std::string body =
      "\"manifest_digest\":\"" + digestOf('c') +
      "\",\"operation_uuid\":\"11111111-2222-4333-8444-555555555555\",\"phase\":\"OPERATION_"
      "BOUND\",\"physical_authority\":false,\"previous\":\"" +
      kZeroDigest + "\",\"production_complete\":false,\"profile_digest\":\"" + digestOf('b') +
      "\",\"profile_id\":\"PROFILE_EXT2_SINGLE_MEDIA\",\"profile_version\":3,\"ready\":false,"
      "\"requesting_audit_session\":100007,\"requesting_uid\":501,\"sequence\":1,\"source_"
      "journal_anchor\":\"" +
      digestOf('d') + "\",\"target_generation\":\"generation\\/7\",\"target_token_digest\":\"" +
      digestOf('a') + "\",\"target_token_version\":2}";
  // The digest covers the complete object without its "digest" key, which is why the brace is put
  // back in front here. A row can't contain the hash of itself.
  const std::string digest = sha256Hex("{" + body);

  EXPECT_EQ(ledger.append(operation, "OPERATION_BOUND", sampleBinding(), kZeroDigest, 1, true,
                          {.ownerUID = 501, .ownerAuditSession = 100007}),
            digest);

  EXPECT_EQ(V2BrokerLedger::name(operation), "11111111-2222-4333-8444-555555555555.jsonl");
  // "digest" sorts before "manifest_digest", so adding it to the finished row puts it first. The
  // stored line is therefore the brace, the digest pair, a comma and the rest of the hashed text,
  // ended by one line feed.
  EXPECT_EQ(readText(journalPath(operation)), "{\"digest\":\"" + digest + "\"," + body + "\n");
  struct stat status {};
  ASSERT_EQ(::stat(journalPath(operation).c_str(), &status), 0);
  // The mask 07777 also keeps the set-uid, set-gid and sticky bits, so the mode must be exactly
  // 0600 with none of these set.
  EXPECT_EQ(status.st_mode & 07777, 0600u);
}

TEST_F(LedgerTest, WritesEveryRowKindOfALiveSuccessWithExactlyItsKeys) {
  Chain chain;
  writeSuccessJournal(ledger, chain);
  const std::vector<Json> rows = ledger.rows(chain.operation);
  // This must stop the test on failure, since the loop below uses a row's index to look into an
  // expected list of 11 entries.
  ASSERT_EQ(rows.size(), 11u);
  // The digests handed back by the appends are the ones stored in the rows. A caller can thus pass
  // a returned digest as the next row's "previous" without reading the journal.
  EXPECT_EQ(digestsOf(rows), chain.digests);

  const std::set<std::string> sourceKeys = {"source_identity_digest", "payload_policy_digest",
                                            "source_share_contract_digest"};
  const std::set<std::string> signedKeys = {"producer_class", "session_uuid",
                                            "authorization_form_digest"};
  const std::set<std::string> effectKeys =
      plus(signedKeys, {"effect_kind", "native_result_digest", "native_result_detail"});
  const std::set<std::string> candidateKeys = plus(signedKeys, {"gate_set_digest"});
  // One entry per row, in the order written. The rows at indexes 1 to 3 have no optional values;
  // index 4 is the coordinator row, with 16 + 3 + 3 = 22 keys; index 10 is the terminal row, with
  // 16 + 4 + 1 = 21.
  const std::vector<std::set<std::string>> expected = {
      plus(kAlwaysPresentKeys, {"requesting_uid", "requesting_audit_session"}),
      kAlwaysPresentKeys,
      kAlwaysPresentKeys,
      kAlwaysPresentKeys,
      plus(plus(kAlwaysPresentKeys, sourceKeys),
           {"coordinator_nonce", "payload_read_only", "network_device_count"}),
      plus(kAlwaysPresentKeys, {"authorization_form_digest"}),
      plus(kAlwaysPresentKeys, effectKeys),
      plus(kAlwaysPresentKeys, effectKeys),
      plus(plus(kAlwaysPresentKeys, candidateKeys), {"live_gate_receipts", "gate_schema_sha256"}),
      plus(kAlwaysPresentKeys, candidateKeys),
      plus(plus(kAlwaysPresentKeys, candidateKeys), {"journal_finalization_gate"}),
  };
  for (std::size_t index = 0; index < rows.size(); ++index) {
    EXPECT_EQ(keysOf(rows[index]), expected[index]) << "row " << index + 1;
    EXPECT_EQ(rows[index]["operation_uuid"], chain.operation.lowercase());
    EXPECT_EQ(rows[index]["physical_authority"], false);
    // Index 10 is the eleventh and last row. It alone reports both "production_complete" and
    // "ready" as true; a reader that takes an earlier row for completion would be wrong even when
    // all gate receipts are already stored.
    const bool terminal = index == 10;
    EXPECT_EQ(rows[index]["production_complete"], terminal);
    EXPECT_EQ(rows[index]["ready"], terminal);
  }
  EXPECT_EQ(rows[4]["payload_read_only"], true);
  EXPECT_EQ(rows[4]["network_device_count"], 0);
  EXPECT_EQ(rows[4]["source_share_contract_digest"], digestOf('3'));
  EXPECT_EQ(rows[6]["producer_class"], "SIGNED_BROKER_NATIVE_EFFECT");
  EXPECT_EQ(rows[6]["effect_kind"], "DA_OPENED");
  EXPECT_EQ(rows[7]["effect_kind"], "HOST_RETURN_OBSERVED_DURABLE");
  EXPECT_EQ(rows[8]["producer_class"], "SIGNED_BROKER_LIVE_GATE_FINALIZER");
  EXPECT_EQ(rows[8]["gate_schema_sha256"], std::string(V2CompleteGateSchema::sourceSHA256));
  EXPECT_EQ(rows[8]["live_gate_receipts"], Json(sampleReceipts(13)));
  EXPECT_EQ(rows[10]["journal_finalization_gate"], "PASS_AFTER_CANDIDATE_REPLAY");
}

TEST_F(LedgerTest, WritesCancelAndOrphanRowsWithTheirKeys) {
  const Session session;
  Chain chain = boundChain();
  for (const std::string_view phase :
       {"CANCEL_REQUESTED_DURABLE", "CANCEL_SAFE_STOP_DURABLE", "LIVE_CANCELLED_TERMINAL"}) {
    chain.append(ledger, phase, cancelRow(session));
  }
  // This plain row is accepted after "LIVE_CANCELLED_TERMINAL": the ledger checks the fields of a
  // row, not whether its phase may follow the one before.
  chain.append(ledger, "RECOVERY_REQUIRED_CLIENT_DISCONNECT");
  const std::vector<Json> rows = ledger.rows(chain.operation);
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(keysOf(rows[1]),
            plus(kAlwaysPresentKeys,
                 {"producer_class", "session_uuid", "authorization_form_digest", "cancel_detail"}));
  EXPECT_EQ(rows[3]["producer_class"], "SIGNED_BROKER_CANCEL_FINALIZER");
  EXPECT_EQ(rows[3]["session_uuid"], session.id.lowercase());
  EXPECT_EQ(rows[3]["cancel_detail"], "client cancelled");
  // The cancel rows before it leave no trace here: session, form and detail belong to the row they
  // were passed with and aren't carried forward.
  EXPECT_EQ(keysOf(rows[4]), kAlwaysPresentKeys);
}

// ---- Existence, tail and the two ways to start -------------------------

TEST_F(LedgerTest, ExistsOnlyOnceTheFirstRowIsWrittenAndLastReturnsIt) {
  Chain chain;
  EXPECT_FALSE(ledger.exists(chain.operation));
  chain.append(ledger, "OPERATION_BOUND");
  EXPECT_TRUE(ledger.exists(chain.operation));
  const Json last = ledger.last(chain.operation);
  EXPECT_EQ(last["sequence"], 1);
  EXPECT_EQ(last["previous"], kZeroDigest);
  EXPECT_EQ(last["digest"], chain.digests[0]);
  // The last row is compared as a whole with the full load, so both ways of reading must agree on
  // every field and not just on the three checked above.
  EXPECT_EQ(ledger.rows(chain.operation), std::vector<Json>{last});
}

// The row itself is a valid first row, so the existing file is the only reason for the refusal. A
// caller can tell this replay from an I/O failure by its code.
TEST_F(LedgerTest, CreatingAnExistingJournalIsReplayAndLeavesItAsItWas) {
  const Chain chain = boundChain();
  const std::string before = journalText(chain);
  EXPECT_EQ(errorOf([&] {
              ledger.append(chain.operation, "OPERATION_BOUND", chain.binding, kZeroDigest, 1,
                            true);
            }),
            Code::replay);
  EXPECT_EQ(journalText(chain), before);
}

TEST_F(LedgerTest, AppendingToAMissingJournalIsJournalIO) {
  const Uuid operation = Uuid::random();
  EXPECT_EQ(errorOf([&] {
              ledger.append(operation, "PREFLIGHT_ACCEPTED", sampleBinding(), digestOf('1'), 2,
                            false);
            }),
            Code::journalIO);
  EXPECT_EQ(errorOf([&] { ledger.rows(operation); }), Code::journalIO);
  // A row that continues a journal must not create one. If the failed append had left an empty
  // file, a later create for this operation would end in replay.
  EXPECT_FALSE(ledger.exists(operation));
}

// ---- Row rules ----------------------------------------------------------

TEST_F(LedgerTest, AppliesTheNativeEffectRowRules) {
  const Session session;
  // Starts from a complete, accepted row and applies one change, so that a refusal points to the
  // one rule that was broken.
  const auto effect = [&](auto change) {
    V2LedgerAppend row = nativeEffectRow(session, V2BrokerNativeEffect::fdAcquired);
    change(row);
    return row;
  };
  const std::string phase = "NATIVE_EFFECT_FD_ACQUIRED";
  // The detail is limited by bytes, not characters: 1,023 pass and 1,024 don't. It may be empty
  // but not absent, and must be UTF-8 without NUL. The NUL case passes the length 3 because a
  // string built from the bare literal would end after "a" and be valid. Digests need exactly 64
  // lower-case hex digits.
  const std::vector<RowCase> cases = {
      {"1,023-byte detail",
       phase,
       effect([](auto& r) { r.nativeResultDetail = std::string(1023, 'x'); }),
       {}},
      {"empty detail", phase, effect([](auto& r) { r.nativeResultDetail = ""; }), {}},
      {"non-ASCII detail",
       phase,
       effect([](auto& r) { r.nativeResultDetail = "caf\xc3\xa9 \"/\\"; }),
       {}},
      {"1,024-byte detail", phase,
       effect([](auto& r) { r.nativeResultDetail = std::string(1024, 'x'); }),
       Code::invalidRequest},
      {"detail with NUL", phase,
       effect([](auto& r) { r.nativeResultDetail = std::string("a\0b", 3); }),
       Code::invalidRequest},
      {"detail not UTF-8", phase, effect([](auto& r) { r.nativeResultDetail = "\xff"; }),
       Code::invalidRequest},
      {"no detail", phase, effect([](auto& r) { r.nativeResultDetail.reset(); }),
       Code::invalidRequest},
      {"upper-case result digest", phase,
       effect([](auto& r) { r.nativeResultDigest = digestOf('A'); }), Code::invalidRequest},
      {"63-character result digest", phase,
       effect([](auto& r) { r.nativeResultDigest = std::string(63, 'a'); }), Code::invalidRequest},
      {"no result digest", phase, effect([](auto& r) { r.nativeResultDigest.reset(); }),
       Code::invalidRequest},
      {"no session", phase, effect([](auto& r) { r.sessionID.reset(); }), Code::invalidRequest},
      {"no authorization form", phase, effect([](auto& r) { r.authorizationFormDigest.reset(); }),
       Code::invalidRequest},
  };
  expectRowCases(cases);
}

TEST_F(LedgerTest, AppliesTheCancelRowRules) {
  const Session session;
  const std::string requested = "CANCEL_REQUESTED_DURABLE";
  const auto cancel = [&](auto change) {
    V2LedgerAppend row = cancelRow(session);
    change(row);
    return row;
  };
  // The cancel detail has a tighter range than a native effect's: 1 to 127 bytes, so empty text is
  // refused here. The detail and a cancel phase need each other, as the two cases with only one of
  // them show. The fields of other row kinds are refused even when the cancel part is complete.
  const std::vector<RowCase> cases = {
      {"127-byte detail", requested, cancelRow(session, std::string(127, 'c')), {}},
      {"empty detail", requested, cancelRow(session, ""), Code::invalidRequest},
      {"128-byte detail", requested, cancelRow(session, std::string(128, 'c')),
       Code::invalidRequest},
      {"cancel phase without detail", "LIVE_CANCELLED_TERMINAL", {}, Code::invalidRequest},
      {"detail on another phase", "PREFLIGHT_ACCEPTED", cancelRow(session), Code::invalidRequest},
      {"no session", requested, cancel([](auto& r) { r.sessionID.reset(); }), Code::invalidRequest},
      {"no authorization form", requested,
       cancel([](auto& r) { r.authorizationFormDigest.reset(); }), Code::invalidRequest},
      {"with a native effect", requested, cancel([&](auto& r) {
         // All three effect fields are copied from a valid effect row, so the effect is complete
         // in itself and it is the mix with a cancel that gets refused.
         const V2LedgerAppend effect = nativeEffectRow(session, V2BrokerNativeEffect::daOpened);
         r.nativeEffect = effect.nativeEffect;
         r.nativeResultDigest = effect.nativeResultDigest;
         r.nativeResultDetail = effect.nativeResultDetail;
       }),
       Code::invalidRequest},
      {"with a gate set digest", requested,
       cancel([](auto& r) { r.liveGateSetDigest = digestOf('9'); }), Code::invalidRequest},
      {"with receipts", requested, cancel([](auto& r) { r.liveGateReceipts = sampleReceipts(13); }),
       Code::invalidRequest},
      {"live terminal", requested, cancel([](auto& r) { r.liveTerminal = true; }),
       Code::invalidRequest},
  };
  expectRowCases(cases);
}

TEST_F(LedgerTest, AppliesTheLiveGateRowRules) {
  const Session session;
  const std::string gates = "LIVE_13_GATES_DURABLE";
  const std::string candidate = "LIVE_SUCCESS_CANDIDATE_DURABLE";
  const std::string terminal = "LIVE_SUCCESS_TERMINAL";
  const auto live = [&](const std::string& phase, auto change) {
    V2LedgerAppend row = liveGateRow(session, phase);
    change(row);
    return row;
  };
  // Leaves the row unchanged. It is used where a complete candidate row is wrong only through the
  // phase it is written under.
  const auto same = [](auto&) {};
  // Receipts belong to the gates phase alone and must number exactly 13, so 12 and 14 are both
  // tried. The live terminal flag must be set on the terminal phase and unset on the candidate.
  // The gate set digest ties these together: a live phase needs it, another phase may not have it,
  // and neither receipts nor the flag may come without it.
  const std::vector<RowCase> cases = {
      {"13 receipts", gates, liveGateRow(session, gates), {}},
      {"candidate", candidate, liveGateRow(session, candidate), {}},
      {"terminal", terminal, liveGateRow(session, terminal), {}},
      {"12 receipts", gates, live(gates, [](auto& r) { r.liveGateReceipts = sampleReceipts(12); }),
       Code::invalidRequest},
      {"14 receipts", gates, live(gates, [](auto& r) { r.liveGateReceipts = sampleReceipts(14); }),
       Code::invalidRequest},
      {"gates without receipts", gates, live(gates, [](auto& r) { r.liveGateReceipts.reset(); }),
       Code::invalidRequest},
      {"candidate with receipts", candidate,
       live(candidate, [](auto& r) { r.liveGateReceipts = sampleReceipts(13); }),
       Code::invalidRequest},
      {"candidate with live terminal", candidate,
       live(candidate, [](auto& r) { r.liveTerminal = true; }), Code::invalidRequest},
      {"terminal without live terminal", terminal,
       live(terminal, [](auto& r) { r.liveTerminal = false; }), Code::invalidRequest},
      {"upper-case gate set digest", candidate,
       live(candidate, [](auto& r) { r.liveGateSetDigest = digestOf('F'); }), Code::invalidRequest},
      {"live phase without gate set digest", candidate,
       live(candidate, [](auto& r) { r.liveGateSetDigest.reset(); }), Code::invalidRequest},
      {"live terminal without gate set digest",
       "PREFLIGHT_ACCEPTED",
       {.liveTerminal = true},
       Code::invalidRequest},
      {"receipts without gate set digest",
       "PREFLIGHT_ACCEPTED",
       {.liveGateReceipts = sampleReceipts(13)},
       Code::invalidRequest},
      {"gate set digest on another phase", "PREFLIGHT_ACCEPTED", live(candidate, same),
       Code::invalidRequest},
      {"no session", candidate, live(candidate, [](auto& r) { r.sessionID.reset(); }),
       Code::invalidRequest},
      {"with a native effect", candidate,
       live(candidate, [](auto& r) { r.nativeEffect = V2BrokerNativeEffect::daOpened; }),
       Code::invalidRequest},
      {"with test producer evidence", candidate,
       live(candidate, [](auto& r) { r.testProducerEvidence = Json::object(); }),
       Code::invalidRequest},
  };
  expectRowCases(cases);
}

// On a row with nothing else wrong the evidence gives its own code, productionUnavailable. On a
// live gate row the same field ends in invalidRequest, because that row's rules are checked first.
TEST_F(LedgerTest, RefusesTestProducerEvidenceOnAnOtherwiseValidRow) {
  expectRowCases({{"plain row",
                   "PREFLIGHT_ACCEPTED",
                   {.testProducerEvidence = Json{{"producer", "test"}}},
                   Code::productionUnavailable}});
}

TEST_F(LedgerTest, AppliesTheOwnerValueRules) {
  struct OwnerCase {
    std::string label;
    bool onFirstRow;
    std::string phase;
    std::optional<std::uint32_t> uid;
    std::optional<std::uint32_t> auditSession;
    std::optional<Code> expected;
  };
  // The owner values come as a pair or not at all, neither may be 0, and they are taken only when
  // the row creates the journal under "OPERATION_BOUND". The last case has the right phase and
  // still fails, since the journal already exists.
  const std::vector<OwnerCase> cases = {
      {"both on the bound row", true, "OPERATION_BOUND", 501, 100007, {}},
      {"neither", true, "OPERATION_BOUND", {}, {}, {}},
      {"only the uid", true, "OPERATION_BOUND", 501, {}, Code::invalidRequest},
      {"only the audit session", true, "OPERATION_BOUND", {}, 100007, Code::invalidRequest},
      {"uid 0", true, "OPERATION_BOUND", 0, 100007, Code::invalidRequest},
      {"audit session 0", true, "OPERATION_BOUND", 501, 0, Code::invalidRequest},
      {"created under another phase", true, "PREFLIGHT_ACCEPTED", 501, 100007,
       Code::invalidRequest},
      {"on a row without create", false, "OPERATION_BOUND", 501, 100007, Code::invalidRequest},
  };
  for (const OwnerCase& ownerCase : cases) {
    Chain chain;
    // Writes the first row beforehand, so that the case's own append continues a journal instead
    // of creating one.
    if (!ownerCase.onFirstRow) chain.append(ledger, "OPERATION_BOUND");
    const auto error = errorOf([&] {
      chain.append(ledger, ownerCase.phase,
                   {.ownerUID = ownerCase.uid, .ownerAuditSession = ownerCase.auditSession});
    });
    EXPECT_EQ(error, ownerCase.expected) << ownerCase.label;
    if (error) continue;
    const Json last = ledger.last(chain.operation);
    // An accepted case has both values or neither, so looking for the uid key is enough to tell
    // the two apart.
    EXPECT_EQ(last.contains("requesting_uid"), ownerCase.uid.has_value()) << ownerCase.label;
    if (ownerCase.uid) {
      EXPECT_EQ(last["requesting_uid"], *ownerCase.uid);
      EXPECT_EQ(last["requesting_audit_session"], *ownerCase.auditSession);
    }
  }
}

TEST_F(LedgerTest, AppliesTheShareContractRules) {
  Chain chain = boundChain();
  // Builds a valid coordinator row and hands the change both the contract and the row, since some
  // cases alter a field inside the contract and another removes the nonce beside it.
  const auto coordinator = [&](auto change) {
    V2LedgerAppend row{.sourceShare = shareContractFor(chain), .coordinatorNonce = Uuid::random()};
    change(*row.sourceShare, row);
    return row;
  };
  struct ShareCase {
    std::string label;
    std::string phase;
    V2LedgerAppend optional;
  };
  // These give bindingDrift, not invalidRequest: the fields are well formed but don't fit the
  // phase, the operation or the manifest of the journal they are meant for. A contract without its
  // nonce falls under the same code.
  const std::vector<ShareCase> drifts = {
      {"another phase", "PREFLIGHT_ACCEPTED", coordinator([](auto&, auto&) {})},
      {"no coordinator nonce", "COORDINATOR_BOUND",
       coordinator([](auto&, auto& r) { r.coordinatorNonce.reset(); })},
      {"another operation", "COORDINATOR_BOUND",
       coordinator([](auto& s, auto&) { s.operationUUID = Uuid::random(); })},
      {"another manifest", "COORDINATOR_BOUND",
       coordinator([](auto& s, auto&) { s.manifestDigest = digestOf('7'); })},
  };
  // All four cases share one journal, which works only because a refused append leaves both the
  // file and the chain's tail where they were. The accepted append further down relies on that
  // too.
  const std::string before = journalText(chain);
  for (const ShareCase& drift : drifts) {
    EXPECT_EQ(errorOf([&] { chain.append(ledger, drift.phase, drift.optional); }),
              Code::bindingDrift)
        << drift.label;
  }
  EXPECT_EQ(journalText(chain), before);

  // The contract's digests replace whatever the binding holds.
  chain.binding.sourceIdentityDigest = digestOf('6');
  chain.binding.sourceShareDigest = digestOf('6');
  // Given in upper case on purpose; the row below must hold the lower-case form, so equal nonces
  // are stored as equal text.
  const Uuid nonce = *Uuid::parse("ABCDEF01-2345-4678-89AB-CDEF01234567");
  chain.append(ledger, "COORDINATOR_BOUND",
               {.sourceShare = shareContractFor(chain), .coordinatorNonce = nonce});
  const Json row = ledger.last(chain.operation);
  EXPECT_EQ(row["source_identity_digest"], digestOf('1'));
  EXPECT_EQ(row["payload_policy_digest"], digestOf('2'));
  EXPECT_EQ(row["source_share_contract_digest"], digestOf('3'));
  EXPECT_EQ(row["coordinator_nonce"], "abcdef01-2345-4678-89ab-cdef01234567");

  // Without a contract the row is a plain one and the nonce is ignored.
  chain.append(ledger, "COORDINATOR_BOUND", {.coordinatorNonce = nonce});
  const Json plain = ledger.last(chain.operation);
  EXPECT_FALSE(plain.contains("coordinator_nonce"));
  EXPECT_FALSE(plain.contains("payload_read_only"));
  // With no contract to replace it, the binding's own value '6' is written, while the row above
  // took '1' from the contract. The payload policy digest comes from the contract alone, so its
  // key is missing here.
  EXPECT_EQ(plain["source_identity_digest"], digestOf('6'));
  EXPECT_FALSE(plain.contains("payload_policy_digest"));
}

TEST_F(LedgerTest, WritesVolumeLabelKeysOnlyForALabel) {
  struct LabelCase {
    std::string label;
    std::string hex;
    std::string evidence;
  };
  // The label decides about both keys. A label without evidence still writes the evidence key,
  // with empty text, so a reader can't take the presence of that key as proof that evidence was
  // given.
  for (const LabelCase& labelCase :
       std::vector<LabelCase>{{"no label", "", ""},
                              {"label with evidence", "444350", digestOf('8')},
                              {"label without evidence", "444350", ""}}) {
    Chain chain;
    chain.binding.volumeLabelHex = labelCase.hex;
    chain.binding.volumeLabelCapacityEvidenceSHA256 = labelCase.evidence;
    chain.append(ledger, "OPERATION_BOUND");
    const Json row = ledger.last(chain.operation);
    EXPECT_EQ(row.contains("volume_label_hex"), !labelCase.hex.empty()) << labelCase.label;
    EXPECT_EQ(row.contains("volume_label_capacity_evidence_sha256"), !labelCase.hex.empty())
        << labelCase.label;
    if (!labelCase.hex.empty()) {
      EXPECT_EQ(row["volume_label_hex"], labelCase.hex);
      EXPECT_EQ(row["volume_label_capacity_evidence_sha256"], labelCase.evidence);
    }
  }
}

TEST_F(LedgerTest, TheFirstBrokenRuleDecidesTheError) {
  Chain chain = boundChain();
  // The owner values (an earlier rule) fail before the share contract and
  // the test producer evidence would.
  EXPECT_EQ(errorOf([&] {
              chain.append(ledger, "PREFLIGHT_ACCEPTED",
                           {.sourceShare = shareContractFor(chain),
                            .testProducerEvidence = Json::object(),
                            .ownerUID = 501});
            }),
            Code::invalidRequest);
  // The same row without the lone uid. Taking away the first broken rule uncovers the next: three
  // faults give invalidRequest, the remaining two give bindingDrift, and evidence alone gives
  // productionUnavailable in the test further up.
  EXPECT_EQ(errorOf([&] {
              chain.append(
                  ledger, "PREFLIGHT_ACCEPTED",
                  {.sourceShare = shareContractFor(chain), .testProducerEvidence = Json::object()});
            }),
            Code::bindingDrift);
}

// ---- Nothing is written that the load would refuse ---------------------

TEST_F(LedgerTest, ARefusedFirstRowLeavesNoJournalAndACorrectedOneIsWritten) {
  V2BrokerBinding oversized = sampleBinding();
  // The id alone is as long as the whole journal may be, so the row goes past the cap whatever its
  // other fields take up.
  oversized.profileID = std::string(V2BrokerLedger::kMaxJournalBytes, 'p');
  V2BrokerBinding notUtf8 = sampleBinding();
  // The byte C3 opens a two-byte UTF-8 sequence that never gets its second byte, so the row can't
  // be turned into JSON text. The caller sees this as journalIO, like the row that is too long.
  notUtf8.profileID = "\xc3";
  struct FirstRowCase {
    std::string label;
    V2BrokerBinding binding;
    std::string previous;
    std::int64_t sequence;
    V2LedgerAppend optional;
    Code expected;
  };
  // A first row must have sequence 1 and the zero digest as "previous"; anything else is
  // journalMismatch. The cases reach from argument checks to encoding, because each of these must
  // come before the file is created.
  const std::vector<FirstRowCase> cases = {
      {"owner rule", sampleBinding(), kZeroDigest, 1, {.ownerUID = 501}, Code::invalidRequest},
      {"test producer evidence",
       sampleBinding(),
       kZeroDigest,
       1,
       {.testProducerEvidence = Json::object()},
       Code::productionUnavailable},
      {"sequence 2", sampleBinding(), kZeroDigest, 2, {}, Code::journalMismatch},
      {"sequence 0", sampleBinding(), kZeroDigest, 0, {}, Code::journalMismatch},
      {"previous not zero", sampleBinding(), digestOf('1'), 1, {}, Code::journalMismatch},
      {"row past the cap", oversized, kZeroDigest, 1, {}, Code::journalIO},
      {"text that has no encoding", notUtf8, kZeroDigest, 1, {}, Code::journalIO},
  };
  for (const FirstRowCase& rowCase : cases) {
    const Uuid operation = Uuid::random();
    EXPECT_EQ(errorOf([&] {
                ledger.append(operation, "OPERATION_BOUND", rowCase.binding, rowCase.previous,
                              rowCase.sequence, true, rowCase.optional);
              }),
              rowCase.expected)
        << rowCase.label;
    EXPECT_FALSE(ledger.exists(operation)) << rowCase.label;
    // The second try uses the same operation and again asks to create the journal. Had the refused
    // try left even an empty file, this would be a replay and the operation could never be
    // started.
    EXPECT_NO_THROW(
        ledger.append(operation, "OPERATION_BOUND", sampleBinding(), kZeroDigest, 1, true))
        << rowCase.label;
    EXPECT_EQ(ledger.rows(operation).size(), 1u) << rowCase.label;
  }
}

TEST_F(LedgerTest, RefusesARowThatDoesNotContinueTheTailBeforeWriting) {
  Chain chain = boundChain();
  chain.append(ledger, "PREFLIGHT_ACCEPTED");
  const std::string before = journalText(chain);
  struct TailCase {
    std::string label;
    std::string previous;
    std::int64_t sequence;
  };
  // The journal has two rows, so the one valid continuation is sequence 3 with the second row's
  // digest. Each case gets just one of the two values wrong, which shows that both are checked.
  for (const TailCase& tailCase : std::vector<TailCase>{
           {"repeated sequence", chain.previous, 2},
           {"skipped sequence", chain.previous, 4},
           {"stale previous", chain.digests[0], 3},
           {"zero previous", kZeroDigest, 3},
       }) {
    EXPECT_EQ(errorOf([&] {
                ledger.append(chain.operation, "HUMAN_READY_PENDING", chain.binding,
                              tailCase.previous, tailCase.sequence, false);
              }),
              Code::journalMismatch)
        << tailCase.label;
  }
  EXPECT_EQ(journalText(chain), before);
  // The valid third row still goes in after the four refusals, so none of them moved the tail.
  chain.append(ledger, "HUMAN_READY_PENDING");
  EXPECT_EQ(ledger.rows(chain.operation).size(), 3u);
}

// The profile id pads the first row to exactly `lineBytes`, line feed included.
void padBoundLine(V2BrokerLedger& ledger, const std::filesystem::path& folder,
                  std::size_t lineBytes, Chain& chain) {
  // Writes an ordinary first row to measure its length. UUID texts have equal length, so another
  // operation's row is as long as this one's. The probe has a journal of its own and takes nothing
  // from the cap of the one under test.
  Chain probe;
  probe.append(ledger, "OPERATION_BOUND");
  const std::size_t unpadded = readText(folder / V2BrokerLedger::name(probe.operation)).size();
  // Each added "p" makes the line one byte longer, as it needs no escape. For example, with a
  // 25-byte id, a 900-byte line and a target of 1,000, the new id has 1,000 - 900 + 25 = 125 bytes
  // and the line grows by 100.
  chain.binding.profileID = std::string(lineBytes - unpadded + chain.binding.profileID.size(), 'p');
}

TEST_F(LedgerTest, WritesAndLoadsAJournalOfExactlyTheCapAndRefusesOneByteMore) {
  Chain full;
  padBoundLine(ledger, folder.path(), V2BrokerLedger::kMaxJournalBytes, full);
  full.append(ledger, "OPERATION_BOUND");
  EXPECT_EQ(readText(journalPath(full.operation)).size(), V2BrokerLedger::kMaxJournalBytes);
  EXPECT_EQ(ledger.rows(full.operation).size(), 1u);
  // Not even the smallest further row fits.
  EXPECT_EQ(errorOf([&] { full.append(ledger, "P"); }), Code::journalIO);
  // The refused append left the full journal at the cap and cut nothing off. The size is checked
  // before the write, not noticed halfway through it.
  EXPECT_EQ(readText(journalPath(full.operation)).size(), V2BrokerLedger::kMaxJournalBytes);

  Chain over;
  padBoundLine(ledger, folder.path(), V2BrokerLedger::kMaxJournalBytes + 1, over);
  // One byte more in the same field turns an accepted row into journalIO, so the cap itself is the
  // largest allowed size, line feed included.
  EXPECT_EQ(errorOf([&] { over.append(ledger, "OPERATION_BOUND"); }), Code::journalIO);
  EXPECT_FALSE(ledger.exists(over.operation));
}

// ---- What the load accepts and refuses ---------------------------------

class LedgerLoadTest : public LedgerTest {
 protected:
  // A journal with the given bytes under a fresh operation's name.
  Uuid journalWith(std::string_view text) {
    const Uuid operation = Uuid::random();
    // O_EXCL makes sure that the name is new. Mode 0600 matters because the ledger refuses a
    // journal with any group or other permission.
    const UniqueFd file(::open(journalPath(operation).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
    EXPECT_TRUE(file.valid());
    EXPECT_EQ(::write(file.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    return operation;
  }

  // The journal of the two-row chain below, its bytes replaced by `text`,
  // so that its rows name the journal's own operation.
  Uuid ownJournalWith(std::string_view text) {
    // Called for its effect and not its result: it makes sure that the source chain and its
    // journal exist before the file is overwritten.
    twoStoredLines();
    writeText(journalPath(source_->operation), text);
    return source_->operation;
  }

  // Two rows written by the ledger, as stored lines.
  std::vector<std::string> twoStoredLines() {
    // The journal is written once, on the first call. Later calls return the kept lines and don't
    // read the file, which may hold a test's altered text by then.
    if (!source_) {
      source_ = boundChain();
      source_->append(ledger, "PREFLIGHT_ACCEPTED");
      sourceLines_ = linesOf(journalText(*source_));
    }
    return sourceLines_;
  }

  Json firstRow() { return Json::parse(twoStoredLines()[0]); }

 private:
  // Empty until the first call for the stored lines. Code that reads the chain's operation has to
  // make that call first.
  std::optional<Chain> source_;
  std::vector<std::string> sourceLines_;
};

TEST_F(LedgerLoadTest, RefusesAJournalThatIsNotAChainOfRows) {
  Json noDigest = firstRow();
  noDigest.erase("digest");
  Json numericDigest = firstRow();
  numericDigest["digest"] = 7;
  Json secondFirst = firstRow();
  secondFirst["previous"] = digestOf('1');
  Json startsAtTwo = firstRow();
  startsAtTwo["sequence"] = 2;
  Json textSequence = firstRow();
  textSequence["sequence"] = "1";
  Json fractionSequence = firstRow();
  fractionSequence["sequence"] = 1.0;
  Json noPrevious = firstRow();
  noPrevious.erase("previous");
  const std::string line = twoStoredLines()[0];
  // Puts a second "phase" in front of the stored one by dropping the line's opening brace and
  // supplying a new one. The result is one object in which the key occurs twice.
  const std::string duplicateKey = "{\"phase\":\"X\"," + line.substr(1);

  struct LoadCase {
    std::string label;
    std::string text;
  };
  const std::vector<LoadCase> cases = {
      {"empty file", ""},
      {"line feeds only", "\n\n\n"},
      {"no digest", noDigest.dump() + "\n"},
      {"digest not text", numericDigest.dump() + "\n"},
      {"first previous not zero", forgedLine(secondFirst) + "\n"},
      {"first sequence 2", forgedLine(startsAtTwo) + "\n"},
      {"sequence as text", forgedLine(textSequence) + "\n"},
      {"sequence with a fraction", fractionSequence.dump() + "\n"},
      {"no previous", forgedLine(noPrevious) + "\n"},
      {"not JSON", "{\"sequence\":\n"},
      {"a JSON array", "[" + line + "]\n"},
      {"a JSON text", "\"row\"\n"},
      {"duplicate key", duplicateKey + "\n"},
  };
  for (const LoadCase& loadCase : cases) {
    const Uuid operation = journalWith(loadCase.text);
    EXPECT_EQ(errorOf([&] { ledger.rows(operation); }), Code::journalIO) << loadCase.label;
    // A load that fails leaves no summary behind, so diagnostics can't show rows from a journal
    // that was refused.
    EXPECT_TRUE(ledger.diagnosticRows(operation).empty()) << loadCase.label;
  }
}

TEST_F(LedgerLoadTest, RefusesAJournalOfCompleteRowsPastTheCap) {
  Json padded = firstRow();
  padded["profile_id"] = "";
  // Measured with an empty id, plus 1 for the line feed that is added later. The padding then
  // equals the missing bytes: if the empty form took 900, the id would get the cap + 1 - 900
  // bytes.
  const std::size_t unpadded = forgedLine(padded).size() + 1;
  padded["profile_id"] = std::string(V2BrokerLedger::kMaxJournalBytes + 1 - unpadded, 'p');
  const std::string text = forgedLine(padded) + "\n";
  ASSERT_EQ(text.size(), V2BrokerLedger::kMaxJournalBytes + 1);
  EXPECT_EQ(errorOf([&] { ledger.rows(journalWith(text)); }), Code::journalIO);
}

// Only one byte sequence is a row: its canonical encoding. Rows whose bytes
// differ and still parse to the same content once loaded.
TEST_F(LedgerLoadTest, RefusesRowsWhoseBytesAreNotTheirCanonicalEncoding) {
  const std::vector<std::string> lines = twoStoredLines();
  // Checked first because two cases below replace this escaped slash and would have nothing to
  // alter without it.
  ASSERT_NE(lines[0].find("generation\\/7"), std::string::npos);
  // Changes the first match only. For the comma this is the one after the digest value, which
  // stands between tokens and not inside a text. If nothing matches, the position is npos and
  // replace throws std::out_of_range, so an unaltered line can't slip through as a case.
  const auto replaced = [](std::string line, std::string_view from, std::string_view to) {
    const std::size_t at = line.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return line.replace(at, from.size(), to);
  };
  const Json row = Json::parse(lines[1]);
  // An ordered_json keeps keys in the order of insertion, so walking the row from its last key to
  // its first gives the reverse of the stored order.
  nlohmann::ordered_json reordered;
  for (auto item = row.crbegin(); item != row.crend(); ++item) reordered[item.key()] = *item;

  struct LoadCase {
    std::string label;
    std::string text;
  };
  const std::vector<LoadCase> cases = {
      {"blank line before the rows", "\n" + lines[0] + "\n" + lines[1] + "\n"},
      {"blank line between rows", lines[0] + "\n\n" + lines[1] + "\n"},
      {"blank line after the rows", lines[0] + "\n" + lines[1] + "\n\n"},
      {"carriage return before a line feed", lines[0] + "\r\n" + lines[1] + "\n"},
      {"a space between tokens", lines[0] + "\n" + replaced(lines[1], ",", ", ") + "\n"},
      {"\"/\" written unescaped", replaced(lines[0], "generation\\/7", "generation/7") + "\n" + lines[1] + "\n"},
      {"\"/\" written as \\u002f", replaced(lines[0], "\\/", "\\u002f") + "\n" + lines[1] + "\n"},
      {"keys in another order", lines[0] + "\n" + reordered.dump() + "\n"},
  };
  for (const LoadCase& loadCase : cases) {
    const Uuid operation = ownJournalWith(loadCase.text);
    EXPECT_EQ(errorOf([&] { ledger.rows(operation); }), Code::journalIO) << loadCase.label;
    // Tried again with a ledger that never wrote or read this journal, so the refusal can't depend
    // on anything that the first one remembers from writing the rows.
    EXPECT_EQ(errorOf([&] {
                V2BrokerLedger reader(folder.path(), static_cast<std::uint32_t>(::getuid()));
                reader.rows(operation);
              }),
              Code::journalIO)
        << loadCase.label;
  }
  // The counterpart to the cases: the same helper with the two unaltered lines loads, so neither
  // the helper nor the file's name or mode is what causes the refusals.
  EXPECT_EQ(ledger.rows(ownJournalWith(lines[0] + "\n" + lines[1] + "\n")).size(), 2u);
}

TEST_F(LedgerTest, RefusesEscapesWrittenInAnotherHexCase) {
  const Session session;
  Chain chain = boundChain();
  // The control character 1F has to be escaped in JSON, and its code contains a letter, so the
  // escape can be written in two hex cases. A character such as 01 would give no such choice.
  chain.append(ledger, "NATIVE_EFFECT_DA_OPENED",
               nativeEffectRow(session, V2BrokerNativeEffect::daOpened, "unit\x1fseparated"));
  const std::string stored = journalText(chain);
  ASSERT_NE(stored.find("\\u001f"), std::string::npos);
  std::string upper = stored;
  upper.replace(upper.find("\\u001f"), 6, "\\u001F");
  writeText(journalPath(chain.operation), upper);
  EXPECT_EQ(errorOf([&] { ledger.rows(chain.operation); }), Code::journalIO);
  // Putting the stored bytes back makes the journal load again, which leaves the case of that one
  // hex digit as the cause of the refusal.
  writeText(journalPath(chain.operation), stored);
  EXPECT_EQ(ledger.rows(chain.operation).size(), 2u);
}

// Every row names its operation; a whole, valid journal of another
// operation copied under this one's name is not this operation's journal.
TEST_F(LedgerTest, RefusesAJournalCopiedUnderAnotherOperationsName) {
  Chain original = boundChain();
  original.append(ledger, "PREFLIGHT_ACCEPTED");
  const Uuid other = Uuid::random();
  std::filesystem::copy_file(journalPath(original.operation), journalPath(other));
  EXPECT_EQ(errorOf([&] { ledger.rows(other); }), Code::journalIO);
  // Sequence 3 and the previous digest would continue the copied rows correctly, so the append is
  // refused for the journal it finds and not for the row it was given.
  EXPECT_EQ(errorOf([&] {
              ledger.append(other, "HUMAN_READY_PENDING", original.binding, original.previous, 3, false);
            }),
            Code::journalIO);
  EXPECT_EQ(ledger.rows(original.operation).size(), 2u);
}

// ---- The ledger folder and the journal file ----------------------------

TEST_F(LedgerTest, RefusesALedgerFolderThatIsNotPrivate) {
  const std::filesystem::path real = folder.path() / "real";
  std::filesystem::create_directory(real);
  std::filesystem::permissions(real, std::filesystem::perms::owner_all);
  std::filesystem::create_directory_symlink(real, folder.path() / "link");
  writeText(folder.path() / "file", "x");
  const auto uid = static_cast<std::uint32_t>(::getuid());

  // Only constructs a ledger, so the error comes from the constructor and a bad folder is noticed
  // before any operation is touched.
  const auto openError = [](const std::filesystem::path& root, std::uint32_t owner) {
    return errorOf([&] { const V2BrokerLedger opened(root, owner); });
  };

  EXPECT_EQ(openError(real, uid), std::nullopt);
  // The link is refused although the folder that it points to was just accepted under its own
  // name.
  EXPECT_EQ(openError(folder.path() / "link", uid), Code::journalIO);
  EXPECT_EQ(openError(folder.path() / "missing", uid), Code::journalIO);
  EXPECT_EQ(openError(folder.path() / "file", uid), Code::journalIO);
  EXPECT_EQ(openError(real, uid + 1), Code::journalIO);
  // Only the group and other bits count. 0710 & 077 is 010, so that folder is refused; 01700 and
  // 0500 both give 0, so a sticky bit or missing owner write permission doesn't stop the ledger
  // from opening.
  for (const mode_t mode : {0710, 0701, 0740, 0704, 0770, 0777, 01700, 0500}) {
    ASSERT_EQ(::chmod(real.c_str(), mode), 0);
    const std::optional<Code> expected =
        (mode & 077) == 0 ? std::nullopt : std::optional<Code>(Code::journalIO);
    EXPECT_EQ(openError(real, uid), expected) << std::oct << mode;
  }
}

TEST_F(LedgerTest, RefusesAJournalNameHeldByALink) {
  const Chain target = boundChain();
  const Uuid operation = Uuid::random();
  std::filesystem::create_symlink(journalPath(target.operation), journalPath(operation));

  // A link counts as an existing journal even though reading through it is refused. The name is
  // taken, which is also why creating under it below is a replay and not journalIO.
  EXPECT_TRUE(ledger.exists(operation));
  EXPECT_EQ(errorOf([&] { ledger.rows(operation); }), Code::journalIO);
  EXPECT_EQ(errorOf([&] { ledger.last(operation); }), Code::journalIO);
  EXPECT_EQ(errorOf([&] {
              ledger.append(operation, "PREFLIGHT_ACCEPTED", target.binding, target.previous, 2,
                            false);
            }),
            Code::journalIO);
  EXPECT_EQ(errorOf([&] {
              ledger.append(operation, "OPERATION_BOUND", target.binding, kZeroDigest, 1, true);
            }),
            Code::replay);
  // The journal behind the link still has its single row, so neither append was written through to
  // it.
  EXPECT_EQ(ledger.rows(target.operation).size(), 1u);
}

TEST_F(LedgerTest, RefusesAJournalOpenToGroupOrOthers) {
  Chain chain = boundChain();
  // Each mode adds one read or write bit for group or others to 0600. Reading and appending are
  // both tried, since either must reject the file before trusting its rows.
  for (const mode_t mode : {0640, 0604, 0620, 0602}) {
    ASSERT_EQ(::chmod(journalPath(chain.operation).c_str(), mode), 0);
    EXPECT_EQ(errorOf([&] { ledger.rows(chain.operation); }), Code::journalIO) << std::oct << mode;
    EXPECT_EQ(errorOf([&] { chain.append(ledger, "PREFLIGHT_ACCEPTED"); }), Code::journalIO)
        << std::oct << mode;
  }
  // Owner write permission isn't needed for a load: 0400 has no group or other bits, and the
  // journal can be read.
  ASSERT_EQ(::chmod(journalPath(chain.operation).c_str(), 0400), 0);
  EXPECT_EQ(ledger.rows(chain.operation).size(), 1u);
}

TEST_F(LedgerTest, RefusesAJournalNameHeldByAFolderOrAPipe) {
  const Uuid folderOperation = Uuid::random();
  std::filesystem::create_directory(journalPath(folderOperation));
  const Uuid pipeOperation = Uuid::random();
  // Opening a pipe for reading normally waits until someone opens it for writing, and nobody does
  // here. A load that opened it that way would hang this test instead of failing it.
  ASSERT_EQ(::mkfifo(journalPath(pipeOperation).c_str(), 0600), 0);
  for (const Uuid& operation : {folderOperation, pipeOperation}) {
    EXPECT_EQ(errorOf([&] { ledger.rows(operation); }), Code::journalIO);
    EXPECT_EQ(errorOf([&] {
                ledger.append(operation, "PREFLIGHT_ACCEPTED", sampleBinding(), digestOf('1'), 2,
                              false);
              }),
              Code::journalIO);
  }
}

// ---- Diagnostic rows ------------------------------------------------------

Json diagnostic(std::string phase, std::int64_t sequence) {
  return Json{{"phase", std::move(phase)}, {"sequence", sequence}};
}

TEST_F(LedgerTest, KeepsTheLastSixRowsOfALoadedJournalAsDiagnostics) {
  Chain chain;
  EXPECT_TRUE(ledger.diagnosticRows(chain.operation).empty());
  chain.append(ledger, "OPERATION_BOUND");
  // No load is asked for here; the appends alone have to fill the diagnostics of this ledger.
  for (int row = 2; row <= 10; ++row) chain.append(ledger, "ROW_" + std::to_string(row));
  std::vector<Json> expected;
  // Of the ten rows the last six remain, which are 5 to 10, oldest first.
  for (int row = 5; row <= 10; ++row)
    expected.push_back(diagnostic("ROW_" + std::to_string(row), row));
  EXPECT_EQ(ledger.diagnosticRows(chain.operation), expected);

  // Another ledger on the same folder knows nothing until it loads.
  V2BrokerLedger other(folder.path(), static_cast<std::uint32_t>(::getuid()));
  EXPECT_TRUE(other.diagnosticRows(chain.operation).empty());
  // The returned rows are ignored; the call is there because a successful load fills the
  // diagnostics.
  other.rows(chain.operation);
  EXPECT_EQ(other.diagnosticRows(chain.operation), expected);
}

TEST_F(LedgerTest, SummarisesPhasesThatAreNotPlainPhaseTexts) {
  // The five odd phases below are all accepted and stored as given. Only the summary replaces
  // them, and with six rows in total none is dropped from it.
  Chain chain = boundChain();
  chain.append(ledger, "lower_case");
  chain.append(ledger, std::string(81, 'A'));
  chain.append(ledger, std::string(80, 'A'));
  chain.append(ledger, "");
  chain.append(ledger, "WITH SPACE");
  // A phase is shown as it is only if it has upper-case letters, is not empty and has at most 80
  // bytes: 80 times "A" is kept and 81 becomes "INVALID". The sequence stays correct in either
  // case, so the row can still be found.
  EXPECT_EQ(ledger.diagnosticRows(chain.operation),
            (std::vector<Json>{diagnostic("OPERATION_BOUND", 1), diagnostic("INVALID", 2),
                               diagnostic("INVALID", 3), diagnostic(std::string(80, 'A'), 4),
                               diagnostic("INVALID", 5), diagnostic("INVALID", 6)}));

  // A row without a phase text still verifies; it shows as "UNKNOWN".
  Json row = Json::parse(linesOf(journalText(chain))[0]);
  row.erase("phase");
  const Uuid operation = Uuid::random();
  // The row has to name the operation whose file it is put in, or the load would refuse it before
  // its missing phase mattered.
  row["operation_uuid"] = operation.lowercase();
  writeText(journalPath(operation), forgedLine(row) + "\n");
  ::chmod(journalPath(operation).c_str(), 0600);
  ledger.rows(operation);
  EXPECT_EQ(ledger.diagnosticRows(operation), std::vector<Json>{diagnostic("UNKNOWN", 1)});
}

TEST_F(LedgerTest, KeepsDiagnosticsOfAtMostEightOperations) {
  std::vector<Chain> chains(9);
  for (std::size_t index = 0; index < 8; ++index) chains[index].append(ledger, "OPERATION_BOUND");
  // Counts the operations that have a summary. Asking for diagnostics doesn't load a journal, so
  // counting doesn't itself change what is kept.
  const auto cached = [&] {
    std::size_t count = 0;
    for (const Chain& chain : chains)
      count += ledger.diagnosticRows(chain.operation).empty() ? 0 : 1;
    return count;
  };
  EXPECT_EQ(cached(), 8u);

  // Reloading a cached operation replaces its entry and evicts nothing.
  chains[3].append(ledger, "PREFLIGHT_ACCEPTED");
  EXPECT_EQ(cached(), 8u);
  EXPECT_EQ(ledger.diagnosticRows(chains[3].operation).size(), 2u);

  chains[8].append(ledger, "OPERATION_BOUND");
  EXPECT_EQ(cached(), 8u);
  // The ninth operation pushes out one of the eight but is itself kept. Which one has to go is
  // left open here, so code must not count on an older operation's summary still being there.
  EXPECT_FALSE(ledger.diagnosticRows(chains[8].operation).empty());
}

TEST_F(LedgerTest, ServesDiagnosticsToOtherThreadsWhileLoading) {
  Chain chain = boundChain();
  std::atomic<bool> done = false;
  // The summary exists before this thread starts and must never look empty to it, so an update has
  // to replace the entry in one step as seen by readers, not clear it and fill it again.
  std::thread reader([&] {
    while (!done) {
      const std::vector<Json> rows = ledger.diagnosticRows(chain.operation);
      EXPECT_FALSE(rows.empty());
    }
  });
  for (int row = 0; row < 20; ++row) chain.append(ledger, "PREFLIGHT_ACCEPTED");
  // Has to come before the join, since the reader leaves its loop only when it sees this flag.
  done = true;
  reader.join();
  // The bound row plus 20 more make 21, which is the sequence of the last summary.
  EXPECT_EQ(ledger.diagnosticRows(chain.operation).back(), diagnostic("PREFLIGHT_ACCEPTED", 21));
}

// ---- Authorization form reservations -------------------------------------

TEST_F(LedgerTest, ReservesAnAuthorizationFormOnceWithItsExactContent) {
  const std::string form = digestOf('7');
  const Uuid operation = *Uuid::parse("11111111-2222-4333-8444-555555555555");
  const Uuid session = *Uuid::parse("AAAAAAAA-BBBB-4CCC-8DDD-EEEEEEEEEEEE");
  ledger.reserveAuthorizationForm(form, operation, session);

  const std::filesystem::path file = folder.path() / ("auth-form-" + form + ".json");
  // The keys are sorted as in a journal row and both UUIDs are stored in lower case, but this file
  // has no digest of its own and no line feed at the end.
  EXPECT_EQ(readText(file),
            "{\"form_digest\":\"" + form +
                "\",\"operation_uuid\":\"11111111-2222-4333-8444-555555555555\",\"schema\":1,"
                "\"session_uuid\":\"aaaaaaaa-bbbb-4ccc-8ddd-eeeeeeeeeeee\"}");
  struct stat status {};
  ASSERT_EQ(::stat(file.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);

  EXPECT_EQ(errorOf([&] { ledger.reserveAuthorizationForm(form, operation, session); }),
            Code::replay);
  // The form's digest alone decides. A different operation and session can't reserve it again, so
  // one form serves a single session at most.
  EXPECT_EQ(errorOf([&] { ledger.reserveAuthorizationForm(form, Uuid::random(), Uuid::random()); }),
            Code::replay);
}

TEST_F(LedgerTest, RefusesAMalformedAuthorizationFormDigest) {
  // One digit short, one too many, upper case, a character that isn't hex, and empty text. The
  // digest becomes part of a file name, so its form has to be checked before a path is built from
  // it.
  for (const std::string& digest : {std::string(63, 'a'), std::string(65, 'a'), digestOf('A'),
                                    std::string(63, 'a') + "g", std::string()}) {
    EXPECT_EQ(
        errorOf([&] { ledger.reserveAuthorizationForm(digest, Uuid::random(), Uuid::random()); }),
        Code::invalidRequest)
        << digest;
  }
  // None of the refused digests left a file. The empty folder also shows that opening a ledger
  // creates nothing by itself.
  EXPECT_TRUE(std::filesystem::is_empty(folder.path()));
}

}  // namespace
}  // namespace morve
