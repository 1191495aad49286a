"""The stand-in seen by pytds (a pure-Python TDS client written elsewhere)."""
import datetime
import decimal
import unittest

import pytds
from pytds import tds_base

from standin_harness import Standin

USER, PASSWORD = "tester", "pw-7"
server = None


def setUpModule():
    global server
    server = Standin("--schema", "catalogue", "--user", USER, "--password", PASSWORD)


def tearDownModule():
    assert server.stop() == 0


def connect(**kw):
    args = dict(server="127.0.0.1", port=server.port, user=USER, password=PASSWORD,
                database="itemgate", autocommit=True, login_timeout=10)
    args.update(kw)
    return pytds.connect(**args)


class Login(unittest.TestCase):
    def test_right_and_wrong_credentials(self):
        cases = [("right", USER, PASSWORD, None),
                 ("wrong password", USER, "x", 18456),
                 ("unknown user", "sa", PASSWORD, 18456)]
        for name, user, password, error in cases:
            with self.subTest(name):
                if error is None:
                    with connect(user=user, password=password) as c:
                        self.assertEqual(c.cursor().execute_scalar("SELECT 1"), 1)
                else:
                    with self.assertRaises(pytds.Error) as ctx:
                        connect(user=user, password=password)
                    self.assertIn("Login failed for user '%s'." % user, str(ctx.exception))

    def test_every_tds_version(self):
        for version in (tds_base.TDS71, tds_base.TDS72, tds_base.TDS73, tds_base.TDS74):
            with self.subTest(hex(version)):
                with connect(tds_version=version) as c:
                    cur = c.cursor()
                    cur.execute("SELECT N'版本' AS v, 3 AS n")
                    self.assertEqual(cur.fetchall(), [("版本", 3)])


class Statements(unittest.TestCase):
    def test_batch_with_several_result_sets(self):
        with connect() as c:
            cur = c.cursor()
            cur.execute("SELECT 1 AS a SELECT 'b' AS b")
            self.assertEqual(cur.fetchall(), [(1,)])
            self.assertTrue(cur.nextset())
            self.assertEqual(cur.fetchall(), [("b",)])

    def test_parameters_round_trip(self):
        tz = datetime.timezone(datetime.timedelta(hours=8))
        cases = [
            ("int", 42),
            ("negative bigint", -9007199254740993),
            ("float", 2.5),
            ("bool", True),
            ("decimal", decimal.Decimal("-12345678901234.5678")),
            ("chinese text", "条码 中文 ÄÖ"),
            ("long text", "长" * 5000),
            ("datetime", datetime.datetime(2026, 2, 28, 23, 59, 58, 123456)),
            ("date", datetime.date(1, 1, 1)),
            ("datetimeoffset", datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=tz)),
            ("null", None),
        ]
        with connect() as c:
            cur = c.cursor()
            for name, value in cases:
                with self.subTest(name):
                    cur.execute("SELECT %s AS v", (value,))
                    self.assertEqual(cur.fetchall(), [(value,)])

    def test_server_errors(self):
        cases = [("unknown table", "SELECT * FROM no_such_table", 208,
                  "Invalid object name 'no_such_table'."),
                 ("unknown column", "SELECT no_such_col FROM t_item_lb", 207,
                  "Invalid column name 'no_such_col'.")]
        with connect() as c:
            cur = c.cursor()
            for name, sql, number, text in cases:
                with self.subTest(name):
                    with self.assertRaises(pytds.ProgrammingError) as ctx:
                        cur.execute(sql)
                    self.assertEqual(ctx.exception.msg_no, number)
                    self.assertEqual(ctx.exception.text, text)
            self.assertEqual(cur.execute_scalar("SELECT 5"), 5)

    def test_transactions_begin_commit_rollback(self):
        with connect(autocommit=False) as c:
            cur = c.cursor()
            self.assertEqual(cur.execute_scalar("SELECT 1"), 1)
            c.commit()
            self.assertEqual(cur.execute_scalar("SELECT 2"), 2)
            c.rollback()
            self.assertEqual(cur.execute_scalar("SELECT 3"), 3)

    def test_query_timeout_cancels_and_connection_survives(self):
        server.sqlite("INSERT INTO standin_faults(match, error_number, error_message, delay_ms,"
                      " remaining) VALUES ('pytds_slow_marker', 0, '', 30000, 1)")
        with connect(timeout=1) as c:
            cur = c.cursor()
            with self.assertRaises(pytds.TimeoutError):
                cur.execute("SELECT 1 AS pytds_slow_marker")
            self.assertEqual(cur.execute_scalar("SELECT 9"), 9)

    def test_large_results_at_small_packet_size(self):
        text = "货ab" * 7000
        for blocksize in (512, 4096):
            with self.subTest(blocksize):
                with connect(blocksize=blocksize) as c:
                    cur = c.cursor()
                    cur.execute("SELECT N'%s' AS v, 1 AS n" % text)
                    self.assertEqual(cur.fetchall(), [(text, 1)])


if __name__ == "__main__":
    unittest.main()
