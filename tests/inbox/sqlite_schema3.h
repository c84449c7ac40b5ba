#pragma once
// An inbox file of schema version 3 as vexa-inbox wrote it before the
// digests' unique index went: for the tests that such a file opens and
// migrates.
inline constexpr const char* kSqliteSchema3 = R"(
    CREATE TABLE schema_version (version INTEGER NOT NULL);
    INSERT INTO schema_version VALUES (3);
    CREATE TABLE answers (id INTEGER PRIMARY KEY AUTOINCREMENT, file_name TEXT NOT NULL,
      form TEXT NOT NULL, handle BLOB NOT NULL, body BLOB NOT NULL, digest TEXT NOT NULL UNIQUE,
      source TEXT NOT NULL, received_at INTEGER NOT NULL, read INTEGER NOT NULL DEFAULT 0,
      blank INTEGER NOT NULL DEFAULT 0);
    CREATE TABLE totals (bytes INTEGER NOT NULL, answers INTEGER NOT NULL DEFAULT 0,
      unread INTEGER NOT NULL DEFAULT 0, blank INTEGER NOT NULL DEFAULT 0);
    INSERT INTO totals VALUES (0, 0, 0, 0);
    CREATE INDEX answers_blank ON answers (blank);
    CREATE TRIGGER answers_added AFTER INSERT ON answers
      BEGIN UPDATE totals SET bytes = bytes + length(NEW.body), answers = answers + 1,
        unread = unread + (NEW.read = 0), blank = blank + (NEW.blank <> 0); END;
    CREATE TRIGGER answers_removed AFTER DELETE ON answers
      BEGIN UPDATE totals SET bytes = bytes - length(OLD.body), answers = answers - 1,
        unread = unread - (OLD.read = 0), blank = blank - (OLD.blank <> 0); END;
    CREATE TRIGGER answers_read AFTER UPDATE OF read ON answers
      BEGIN UPDATE totals SET unread = unread + (OLD.read <> 0) - (NEW.read <> 0); END;
    CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
    CREATE TABLE sessions (token_digest TEXT PRIMARY KEY, expires_at INTEGER NOT NULL);
    CREATE TABLE outbox (id INTEGER PRIMARY KEY, answer_id INTEGER NOT NULL,
      target TEXT NOT NULL, state TEXT NOT NULL DEFAULT 'waiting',
      attempts INTEGER NOT NULL DEFAULT 0, created_at INTEGER NOT NULL,
      next_at INTEGER NOT NULL DEFAULT 0, done_at INTEGER NOT NULL DEFAULT 0,
      last_error TEXT NOT NULL DEFAULT '');
)";
