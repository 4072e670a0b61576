/*
 * Drives the export and import commands through the harness and checks both the bytes of the file
 * and what ends up in the store. Exported files are opened with exporttest::open, and hand-written
 * documents are sealed with exporttest::seal, so each direction is tested against separate code. A
 * fixture prepares one account and its exported file for the round trips into the same and into
 * another account. The other tests cover malformed files, the size limit, merging by name and
 * path, a refusal by the database halfway through, and a deep folder chain. Secrets are checked by
 * reading them back through get_session_credentials, which shows under whose key they were stored.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "export/sealed_file.hpp"
#include "support/harness.hpp"

namespace {

using bridge::Json;
using exporttest::Bytes;
using testsupport::Harness;

// The bridge carries the file as a JSON array of numbers, one for each byte.
Bytes bytes_of(const Json& answer) {
    return answer.get<Bytes>();
}

// Builds files that are not really sealed: a chosen start, then zero bytes in place of nonce,
// ciphertext and tag. Enough for the checks that come before decryption.
Bytes cat(std::string_view text, std::size_t zeros) {
    Bytes out(text.begin(), text.end());
    out.resize(out.size() + zeros, 0);
    return out;
}

// The answer's value as JSON text, or its failure text.
// A file of 16 MiB goes through the bridge as JSON of up to 4 characters a byte: in a sanitizer
// build on a busy machine its call took over a minute, so a failure waits longer than the harness.
std::string outcome(Harness& h, std::string_view name, Json args,
                    std::chrono::milliseconds timeout = std::chrono::minutes(10)) {
    const auto a = h.call(name, std::move(args), timeout);
    // Both results become one string, so a table can mix them: an import that takes one session
    // gives "1", a refused one its message.
    return a.ok ? a.value.dump() : a.failure;
}

std::int64_t save_session(Harness& h, Json fields) {
    // A complete set of arguments, with null for what is not given; a test names only what matters
    // to it.
    Json args = {{"name", ""},
                 {"sessionType", "ssh"},
                 {"host", "h"},
                 {"port", 22},
                 {"username", "u"},
                 {"authType", "password"},
                 {"password", nullptr},
                 {"key", nullptr},
                 {"passphrase", nullptr},
                 {"description", nullptr},
                 {"folderId", nullptr}};
    // Members of fields replace the defaults of the same key: {"port", 2222} takes the place of 22
    // and the rest stays.
    args.update(fields);
    return h.ok("save_session", args).get<std::int64_t>();
}

std::int64_t create_folder(Harness& h, const std::string& name, Json parent = nullptr) {
    return h.ok("create_folder", {{"name", name}, {"parentId", parent}}).get<std::int64_t>();
}

// The name must match exactly, case included. The result is null when no session has it, which a
// test can compare with nullptr to show that a record was not written.
Json session_named(Harness& h, const std::string& name) {
    for (const auto& s : h.ok("get_sessions")) {
        if (s["name"] == name) return s;
    }
    return nullptr;
}

constexpr std::string_view empty_document = R"({"version":"1.0","folders":[],"sessions":[]})";

TEST(SessionExport, EmptyStoreExports95BytesAndImportsNothing) {
    Harness h;
    h.login_new_user();
    const Bytes file = bytes_of(h.ok("export_sessions", {{"password", ""}}));
    // The document has 44 characters and the layout adds 51: 22 of salt text, the separator, 12 of
    // nonce and 16 of tag.
    ASSERT_EQ(file.size(), 95U);
    EXPECT_EQ(exporttest::open(file, ""), empty_document);
    // The answer is the number of session records taken from the file, here none. An empty
    // password is accepted on both sides.
    EXPECT_EQ(h.ok("import_sessions", {{"encryptedData", file}, {"password", ""}}), 0);
    EXPECT_EQ(h.ok("get_sessions"), Json::array());
    EXPECT_EQ(h.ok("get_folders", {{"parentId", nullptr}}), Json::array());
}

TEST(SessionExport, RefusesWithoutALogin) {
    Harness h;
    EXPECT_EQ(h.fails("export_sessions", {{"password", "x"}}), "Non connecté");
    // With a login an empty file is answered "Format de fichier invalide", so this text shows that
    // the login is checked before the file is looked at.
    EXPECT_EQ(h.fails("import_sessions", {{"encryptedData", Json::array()}, {"password", "x"}}),
              "Non connecté");
}

// Alice's store for the round trips: root folders a and c, b inside a, the session web in b and
// box in no folder. The ids are kept so that tests can tell an updated row from a new one.
class SessionExportRoundTrip : public ::testing::Test {
protected:
    void SetUp() override {
        h.login_new_user("alice", "password123");
        a = create_folder(h, "a");
        b = create_folder(h, "b", a);
        c = create_folder(h, "c");
        // The password holds a space, a non-ASCII letter and a quote, so it has to survive UTF-8
        // handling and JSON escaping.
        web = save_session(h, {{"name", "web"},
                               {"host", "example.org"},
                               {"port", 2222},
                               {"username", "root"},
                               {"password", "pw1 é\""},
                               {"description", "kept only in the store"},
                               {"folderId", b}});
        // A key with a line break and a passphrase, but no password, so each of the three secrets
        // is present in one session and null in the other.
        box = save_session(h, {{"name", "box"},
                               {"sessionType", "local"},
                               {"authType", "key"},
                               {"key", "KEY\n"},
                               {"passphrase", "pp"}});
        // The orders contradict the order of creation: c comes before a, and box before web, so a
        // file written by id would not match.
        h.ok("update_folders_order", {{"folderOrders", {{a, 1}, {b, 3}, {c, 0}}}});
        h.ok("update_sessions_order", {{"sessionOrders", {{web, 5}, {box, 2}}}});
        // Exported last, so that the file carries the orders set above. It is a plain copy of the
        // bytes and stays usable after a logout.
        file = bytes_of(h.ok("export_sessions", {{"password", "file secret"}}));
    }

    Harness h;
    std::int64_t a = 0, b = 0, c = 0, web = 0, box = 0;
    Bytes file;
};

TEST_F(SessionExportRoundTrip, WritesTheDocumentThatOpensWithTheDocumentedLayout) {
    // Compared as text, so the order of members and the explicit nulls count too. In a raw string
    // the \n of the key is two characters, the escape as it stands in the JSON.
    const std::string expected =
        R"({"version":"1.0","folders":[{"name":"c","parent_path":null,"order":0},)"
        R"({"name":"a","parent_path":null,"order":1},{"name":"b","parent_path":"a","order":3}],)"
        R"("sessions":[{"name":"box","session_type":"local","host":"h","port":22,"username":"u",)"
        R"("auth_type":"key","password":null,"private_key":"KEY\n","passphrase":"pp","folder_path":null,)"
        R"("order":2},{"name":"web","session_type":"ssh","host":"example.org","port":2222,"username":"root",)"
        R"("auth_type":"password","password":"pw1 é\"","private_key":null,"passphrase":null,)"
        R"("folder_path":"a/b","order":5}]})";
    ASSERT_EQ(file.size(), expected.size() + 51);
    EXPECT_EQ(exporttest::open(file, "file secret"), expected);
}

TEST_F(SessionExportRoundTrip, IntoTheSameAccountCreatesNothingAndClearsDescriptions) {
    // Two records are counted although both sessions exist already: the answer counts updates as
    // well as new rows.
    EXPECT_EQ(h.ok("import_sessions", {{"encryptedData", file}, {"password", "file secret"}}), 2);
    const Json sessions = h.ok("get_sessions");
    ASSERT_EQ(sessions.size(), 2U);
    EXPECT_EQ(sessions[0]["id"], box);
    EXPECT_EQ(sessions[0]["display_order"], 2);
    EXPECT_EQ(sessions[1]["id"], web);
    EXPECT_EQ(sessions[1]["display_order"], 5);
    EXPECT_EQ(sessions[1]["folder_id"], b);
    // The document has no member for a description, so an import over an existing session erases
    // the one it had.
    EXPECT_EQ(sessions[1]["description"], nullptr);
    const Json roots = h.ok("get_folders", {{"parentId", nullptr}});
    ASSERT_EQ(roots.size(), 2U);
    EXPECT_EQ(roots[0]["id"], c);
    EXPECT_EQ(roots[1]["id"], a);
    EXPECT_EQ(h.ok("get_folders", {{"parentId", a}}).size(), 1U);
    // The password was sealed again on import and must still open under alice's key.
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", web}})["password"], "pw1 é\"");
}

TEST_F(SessionExportRoundTrip, IntoAnotherAccountRecreatesFoldersAndSecretsUnderItsKey) {
    // From here on bob is logged in, while the ids in the fixture still belong to alice's rows.
    h.ok("logout");
    h.login_new_user("bob", "another password");
    EXPECT_EQ(h.ok("import_sessions", {{"encryptedData", file}, {"password", "file secret"}}), 2);

    const Json roots = h.ok("get_folders", {{"parentId", nullptr}});
    ASSERT_EQ(roots.size(), 2U);
    EXPECT_EQ(roots[0]["name"], "c");
    EXPECT_EQ(roots[1]["name"], "a");
    EXPECT_EQ(roots[1]["display_order"], 1);
    const Json inside = h.ok("get_folders", {{"parentId", roots[1]["id"]}});
    ASSERT_EQ(inside.size(), 1U);
    EXPECT_EQ(inside[0]["name"], "b");
    EXPECT_EQ(inside[0]["display_order"], 3);

    const Json bob_web = session_named(h, "web");
    const Json bob_box = session_named(h, "box");
    EXPECT_NE(bob_web["id"], web);
    // Bob's web must sit in his own b, found through the path "a/b" of the file, since alice's
    // folder ids mean nothing in his account.
    EXPECT_EQ(bob_web["folder_id"], inside[0]["id"]);
    EXPECT_EQ(bob_web["port"], 2222);
    EXPECT_EQ(bob_box["folder_id"], nullptr);
    EXPECT_EQ(bob_box["session_type"], "local");
    // That his credentials open at all shows the secrets were sealed under bob's key when they
    // were imported.
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", bob_web["id"]}}),
              Json({{"password", "pw1 é\""}, {"private_key", nullptr}, {"passphrase", nullptr}}));
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", bob_box["id"]}}),
              Json({{"password", nullptr}, {"private_key", "KEY\n"}, {"passphrase", "pp"}}));

    // Alice's own store still opens under her key.
    h.ok("logout");
    h.ok("login", {{"username", "alice"}, {"password", "password123"}});
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", box}})["private_key"], "KEY\n");
}

TEST_F(SessionExportRoundTrip, ASecretThatNoLongerOpensStopsTheExport) {
    {
        // The block ends the lock before the export command below needs the database.
        auto db = h.state().db.lock();
        ASSERT_TRUE(db.ok());
        const auto user = (*db)->get_user("alice");
        ASSERT_TRUE(user.ok() && user->has_value());
        database::SessionSecrets junk;
        // 40 equal bytes that were never sealed under any key. Written straight to the database,
        // because the save command would have sealed them properly.
        junk.encrypted_password = database::Blob(40, 7);
        ASSERT_TRUE((*db)->update_session_secrets((*user)->id, web, junk).ok());
    }
    // One secret that cannot be opened fails the whole export; the session is neither skipped nor
    // written with a null.
    EXPECT_EQ(h.fails("export_sessions", {{"password", "x"}}),
              "Échec du déchiffrement: Decryption failed: aead error");
}

// A session record with the given members, in a document of its own.
std::string document_with_session(std::string_view members) {
    // The text before members is 112 characters long, which the column numbers in the table below
    // rest on. members must begin with a comma when it is not empty, and has to supply "order" for
    // the record to be complete.
    return R"({"version":"1.0","folders":[],"sessions":[{"name":"s","host":"h","port":22,"username":"u",)"
           R"("auth_type":"password")" +
           std::string(members) + "}]}";
}

TEST(SessionImport, MalformedFilesAnswerTheirTexts) {
    Harness h;
    h.login_new_user();
    const auto seal = [](std::string_view plaintext) {
        return exporttest::seal(exporttest::salt16, "pw", plaintext);
    };
    Bytes changed = seal(empty_document);
    // The ciphertext starts at byte 35, so this flips a bit in its sixth byte.
    changed[40] ^= 1;
    Bytes wrong_tag = seal(empty_document);
    // The tag is the last 16 bytes of the file, so the ciphertext stays intact and only the tag is
    // wrong.
    wrong_tag.back() ^= 0x80;
    const std::string prefix(exporttest::salt16);
    // An export's largest size is 16 MiB; a larger file is refused even when it is sealed right.
    constexpr std::size_t largest = 16u << 20;
    // Makes the file exactly one byte too large: 51 + 44 + 16777122 = 16777217. Spaces after a
    // JSON document are allowed, so nothing but the size can cause the refusal.
    const std::string padding(largest + 1 - 51 - empty_document.size(), ' ');
    struct Case {
        std::string name;
        Bytes file;
        std::string password;
        std::string expected;
    };
    // The cases follow a file through the import: separator, salt text, length, key derivation,
    // decryption, UTF-8, then JSON. A space fails the check of the salt's format, while a dot
    // passes it and fails in the Base64 decoder. Twelve bytes after the separator are enough for a
    // nonce, so that file gets as far as decryption and fails there. Columns count from 1 and
    // point at the last character read: without "order" the record ends with its brace at 112 + 1
    // = 113.
    const std::vector<Case> cases = {
        {"empty", {}, "pw", "Format de fichier invalide"},
        {"no separator", cat(prefix, 40), "pw", "Format de fichier invalide"},
        {"begins with the separator", cat("|", 40), "pw", "Format de salt invalide"},
        {"salt text not UTF-8", cat("\xff\xfe\xfd\xfc|", 40), "pw", "Salt invalide"},
        {"salt text with a space", cat("AAAA AAA|", 40), "pw", "Format de salt invalide"},
        {"salt text of 65 characters", cat(std::string(65, 'A') + "|", 40), "pw", "Format de salt invalide"},
        {"11 bytes after the separator", cat(prefix + "|", 11), "pw", "Données trop courtes"},
        {"12 bytes after the separator", cat(prefix + "|", 12), "pw",
         "Mot de passe incorrect ou fichier corrompu"},
        {"salt of 6 bytes", cat("AAAAAAAA|", 40), "pw",
         "Échec du hachage: Argon2 derivation failed: Salt is too short"},
        {"salt text with a dot", cat("AAAA.AAA|", 40), "pw", "Échec du hachage: invalid Base64 character"},
        {"wrong password", seal(empty_document), "pW", "Mot de passe incorrect ou fichier corrompu"},
        {"one ciphertext byte changed", changed, "pw", "Mot de passe incorrect ou fichier corrompu"},
        {"one tag byte changed", wrong_tag, "pw", "Mot de passe incorrect ou fichier corrompu"},
        {"plaintext not UTF-8", seal("{\"version\":\"\xC3\"}"), "pw", "Données déchiffrées invalides"},
        {"port 70000", seal(R"({"version":"1.0","folders":[],"sessions":[{"port":70000}]})"), "pw",
         "Format JSON invalide: invalid value: integer `70000`, expected u16 at line 1 column 55"},
        {"missing order", seal(document_with_session("")), "pw",
         "Format JSON invalide: missing field `order` at line 1 column 113"},
        {"session_type null", seal(document_with_session(R"(,"session_type":null,"order":0)")), "pw",
         "Format JSON invalide: invalid type: null, expected a string at line 1 column 132"},
        {"duplicate key", seal(document_with_session(R"(,"name":"t","order":0)")), "pw",
         "Format JSON invalide: duplicate field `name` at line 1 column 119"},
        {"unknown key skipped", seal(document_with_session(R"(,"description":{"x":[1]},"order":0)")), "pw",
         "1"},
        {"trailing text", seal(std::string(empty_document) + "\n{}"), "pw",
         "Format JSON invalide: trailing characters at line 2 column 1"},
        {"larger than any export", seal(std::string(empty_document) + padding), "pw",
         "Format de fichier invalide"},
    };
    // The cases share one store, so a refused file that wrote a session would show up in the count
    // at the end.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(h, "import_sessions", {{"encryptedData", c.file}, {"password", c.password}}),
                  c.expected);
    }
    // Only the one good record was written.
    EXPECT_EQ(h.ok("get_sessions").size(), 1U);
}

TEST(SessionExport, AStoreLargerThanAnImportReadsIsNotExported) {
    Harness h;
    h.login_new_user();
    // The key alone is 16777216 characters, the full size an import reads, so the rest of the
    // document and the layout push the file over the limit.
    save_session(h, {{"name", "big"}, {"authType", "key"}, {"key", std::string(16u << 20, 'k')}});
    const auto answer = h.call("export_sessions", {{"password", "pw"}});
    // Prints only the size, since an answer that came back by mistake would hold millions of
    // numbers.
    ASSERT_FALSE(answer.ok) << "an export of " << answer.value.size() << " bytes";
    const std::string& failure = answer.failure;
    // Only the two ends of the message are compared; the byte count between them is left open.
    EXPECT_TRUE(failure.starts_with("Échec de la sérialisation: the export would take ")) << failure;
    EXPECT_TRUE(failure.ends_with(" bytes, more than the 16777216 an import reads")) << failure;
}

TEST(SessionImport, MergesByFolderPathAndExactSessionName) {
    Harness h;
    h.login_new_user();
    // x is not named in the document below. It must survive the import, which adds and updates
    // folders but does not remove them.
    const std::int64_t x = create_folder(h, "x");
    const std::int64_t web =
        save_session(h, {{"name", "web"}, {"password", "old"}, {"description", "d"}, {"folderId", x}});
    const std::int64_t db = save_session(h, {{"name", "db"}});
    // Both start at 9, a value the document does not use, so the orders 1 and 3 found later can
    // only come from the import.
    h.ok("update_sessions_order", {{"sessionOrders", {{web, 9}, {db, 9}}}});

    // Five session records, of which two update "db" and one updates "web". Members are left out
    // on purpose: "parent_path", "session_type", "folder_path" and the secrets each have to fall
    // back to a default. The version "9" is accepted.
    const std::string document = R"({"version":"9","folders":[
        {"name":"y","order":4},
        {"name":"z","parent_path":"ghost","order":6}
    ],"sessions":[
        {"name":"web","host":"new","port":1,"username":"n","auth_type":"password","folder_path":"y","order":1},
        {"name":"db","host":"first","port":2,"username":"n","auth_type":"password","order":2},
        {"name":"db","host":"second","port":3,"username":"n","auth_type":"key","private_key":"k","order":3},
        {"name":"Web","host":"h","port":4,"username":"n","auth_type":"password","folder_path":"ghost/z","order":4},
        {"name":"lost","host":"h","port":5,"username":"n","auth_type":"password","folder_path":"nowhere","order":5}
    ]})";
    EXPECT_EQ(
        h.ok("import_sessions",
             {{"encryptedData", exporttest::seal(exporttest::salt16, "pw", document)}, {"password", "pw"}}),
        5);

    const Json roots = h.ok("get_folders", {{"parentId", nullptr}});
    ASSERT_EQ(roots.size(), 3U);  // x, then y (4) and z (6), created at the root: "ghost" is nowhere
    EXPECT_EQ(roots[1]["name"], "y");
    EXPECT_EQ(roots[2]["name"], "z");
    const Json sessions = h.ok("get_sessions");
    // The two existing sessions plus "Web" and "lost"; five records were counted, but both "db"
    // records went to one row.
    ASSERT_EQ(sessions.size(), 4U);

    const Json moved = session_named(h, "web");
    EXPECT_EQ(moved["id"], web);
    EXPECT_EQ(moved["host"], "new");
    // The session is found by its name alone, although it was in x and the record says y, and it
    // is moved rather than created again.
    EXPECT_EQ(moved["folder_id"], roots[1]["id"]);
    EXPECT_EQ(moved["description"], nullptr);
    EXPECT_EQ(moved["display_order"], 1);
    EXPECT_EQ(moved["encrypted_password"], nullptr);  // absent from the record: erased

    const Json updated = session_named(h, "db");
    // The row keeps its id through both updates, so it was not replaced by a new one.
    EXPECT_EQ(updated["id"], db);
    EXPECT_EQ(updated["host"], "second");  // the later record wins
    EXPECT_EQ(updated["display_order"], 3);
    EXPECT_EQ(h.ok("get_session_credentials", {{"sessionId", db}})["private_key"], "k");

    const Json created = session_named(h, "Web");
    // Differs from "web" only in case, and so counts as another session.
    EXPECT_NE(created["id"], web);
    EXPECT_EQ(created["session_type"], "ssh");
    EXPECT_EQ(created["folder_id"], roots[2]["id"]);  // found by the path "ghost/z" made by this import
    // No folder has the path "nowhere", so the session is still imported, but outside of any
    // folder.
    EXPECT_EQ(session_named(h, "lost")["folder_id"], nullptr);
}

TEST(SessionImport, ADatabaseRefusalStopsTheImportAndKeepsEarlierWrites) {
    Harness h;
    h.login_new_user();
    // The first session is valid; the second has a type that the table's CHECK constraint refuses.
    // Folder "f" and session "ok" are therefore written before the import fails.
    const std::string document = R"({"version":"1.0","folders":[{"name":"f","order":7}],"sessions":[
        {"name":"ok","host":"h","port":1,"username":"n","auth_type":"password","folder_path":"f","order":8},
        {"name":"bad","session_type":"serial","host":"h","port":1,"username":"n","auth_type":"password","order":9}
    ]})";
    // The database's own message is handed on unchanged as the answer.
    EXPECT_EQ(
        h.fails("import_sessions", {{"encryptedData", exporttest::seal(exporttest::salt16, "pw", document)},
                                    {"password", "pw"}}),
        "CHECK constraint failed: session_type IN ('ssh', 'local')");
    const Json roots = h.ok("get_folders", {{"parentId", nullptr}});
    ASSERT_EQ(roots.size(), 1U);
    // The document asks for 7, yet the folder is still at 0: orders are applied after the records
    // are written, a step this import did not reach.
    EXPECT_EQ(roots[0]["display_order"], 0);  // no order of the import was applied
    const Json kept = session_named(h, "ok");
    EXPECT_EQ(kept["folder_id"], roots[0]["id"]);
    // Also still 0 instead of 8, although the session itself was stored in its folder.
    EXPECT_EQ(kept["display_order"], 0);
    EXPECT_EQ(session_named(h, "bad"), nullptr);
}

TEST(SessionExport, DeepFolderChainsRoundTripThroughAnotherAccount) {
    constexpr int depth = 500;
    Harness h;
    const std::int64_t alice = h.login_new_user("alice", "password123")["id"].get<std::int64_t>();
    std::int64_t deepest = 0;
    {
        // The chain is built directly in the database, in one transaction, instead of by 500 calls
        // through the bridge. The lock ends with this block, before save_session needs the
        // database.
        auto db = h.state().db.lock();
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)
                        ->transaction([&]() -> base::Status {
                            std::optional<std::int64_t> parent;
                            for (int i = 0; i < depth; ++i) {
                                auto id = (*db)->create_folder(alice, "f" + std::to_string(i), parent);
                                if (!id) return std::move(id).error();
                                parent = *id;
                            }
                            // parent is set here because depth is above zero; it holds the id of
                            // f499, the folder the session goes into.
                            deepest = *parent;
                            return {};
                        })
                        .ok());
    }
    save_session(h, {{"name", "s"}, {"folderId", deepest}});
    const std::string document =
        exporttest::open(bytes_of(h.ok("export_sessions", {{"password", "f"}})), "f");
    const Json read = Json::parse(document);
    ASSERT_EQ(read["folders"].size(), static_cast<std::size_t>(depth));
    std::string path = "f0";
    // The walk lists a chain from the top down, so entry i is folder "f" + i. path holds the
    // folders before it when it is compared, and only then grows: at i = 2 it is "f0/f1".
    for (int i = 1; i < depth; ++i) {
        EXPECT_EQ(read["folders"][i]["parent_path"], path);
        path += "/f" + std::to_string(i);
    }
    // After the loop path names the whole chain, "f0" to "f499", which is where the session was
    // saved.
    EXPECT_EQ(read["sessions"][0]["folder_path"], path);

    // Bob's store made from the file exports the same document; a second import finds every folder.
    h.ok("logout");
    h.login_new_user("bob", "password456");
    // Sealed anew from the text, so that bob's import starts from exactly the document compared at
    // the end.
    const Bytes file = exporttest::seal(exporttest::salt16, "f", document);
    EXPECT_EQ(h.ok("import_sessions", {{"encryptedData", file}, {"password", "f"}}), 1);
    EXPECT_EQ(h.ok("import_sessions", {{"encryptedData", file}, {"password", "f"}}), 1);
    // Equal documents show that names, nesting and orders came through, and that the second import
    // left no duplicates, since an extra folder or session would appear in the text.
    EXPECT_EQ(exporttest::open(bytes_of(h.ok("export_sessions", {{"password", "f"}})), "f"), document);
}

}  // namespace
