<?php
use PHPUnit\Framework\TestCase;

final class ConfigTest extends TestCase
{
    private static function rule(array $conditions, string $action, string $argument): array
    {
        return ['conditions' => $conditions, 'action' => $action, 'argument' => $argument];
    }

    private static function build(array $settings, array $extra, array $rules): string
    {
        [$text, $why] = mf_config_build($settings, $extra, $rules);
        if ($text === null) {
            throw new RuntimeException($why);
        }
        return $text;
    }

    public function testEveryConditionTypeAndActionReadsBackIdentically(): void
    {
        $awkward = ["it's", 'say "hi"', 'back\\slash', 'ends with \\', '\\\'', '(paren) ((', ')', 'Grüße, 日本',
            '?> <?php', '/* not a comment */', '// nor this', '', ' spaced ', "tab\tin", '\\\\server\\share'];
        $rules = [];
        foreach (MF_CONDITION_TYPES as $i => $type) {
            foreach (MF_OPERATORS as $op) {
                $value = $awkward[$i % count($awkward)];
                $rules[] = self::rule([[$type, $op, $value]], MF_ACTIONS[$i % count(MF_ACTIONS)], 'arg ' . $value);
            }
        }
        foreach (MF_ACTIONS as $j => $action) {
            $rules[] = self::rule([['Host', 'is', 'a.example'], ['Url', 'is not', $awkward[$j]]], $action,
                $awkward[count($awkward) - 1 - $j]);
        }
        $settings = ['port' => '3128', 'ourUrl' => "http://proxy.example/it's/", 'userAuthCmd' => '/bin/check "%s" %s',
            'anonProxyHomeBase' => 'https://home.example/(x)', 'maxCacheMegs' => '12'];
        $text = self::build($settings, ['kept', 'unknown \\ value'], $rules);
        $back = mf_config_parse($text);
        $this->assertSame($rules, $back['rules']);
        $this->assertSame($settings, $back['settings']);
        $this->assertSame(['kept', 'unknown \\ value'], $back['extra']);
        $this->assertSame([], $back['problems']);
        // PHP reads the same values as the proxy.
        $file = tempnam(sys_get_temp_dir(), 'cfg');
        file_put_contents($file, $text);
        $config = (static function (string $file) {
            ob_start();
            include $file;
            ob_end_clean();
            return $config;
        })($file);
        unlink($file);
        foreach ($settings as $key => $value) {
            $this->assertSame($value, $config[$key]);
        }
        $asPhpSees = array_map(fn($r) => self::rule(array_slice($r, 0, -2), $r[count($r) - 2], $r[count($r) - 1]),
            $config['access']);
        $this->assertSame($rules, $asPhpSees);
    }

    public static function daemonReadingCases(): array
    {
        return [
            'unquoted value is skipped, next string taken' =>
                ["<?php \$config = array('port' => 3128, '4000');", ['port' => '4000'], []],
            'backslash keeps the next character in either quote' =>
                ["'ourUrl' => \"a\\\"b\\\\c\\d\"", ['ourUrl' => 'a"b\\cd'], []],
            'other quote inside a string' => ["'ourUrl' => \"it's\"", ['ourUrl' => "it's"], []],
            'quote in a comment opens a string' =>
                ["// don't\n'port' => '1'", [], []],
            'parenthesis inside a string does not count' =>
                ["'access' => array(array(array('Host', 'is', 'a)b'), 'Block', ''),), 'port' => '9'",
                    ['port' => '9'], [self::rule([['Host', 'is', 'a)b']], 'Block', '')]],
            'rule strings end at the close of the access block' =>
                ["'access' => array(array(array('Host','is','h'),'Allow','')),'maxCacheMegs'=>'7'",
                    ['maxCacheMegs' => '7'], [self::rule([['Host', 'is', 'h']], 'Allow', '')]],
            'a condition without value takes the next rule\'s first string' =>
                ["'access'=>array(array(array('Host','is'),'Block',''),array(array('x.example','Url','is','/y'),'Allow',''))",
                    [], [self::rule([['Host', 'is', 'x.example']], 'Block', ''),
                        self::rule([['Url', 'is', '/y']], 'Allow', '')]],
            'a first rule without condition makes every string a condition' =>
                ["'access'=>array(array('Allow',''),array(array('Host','is','h'),'Block',''))",
                    [], [['conditions' => [['Allow', '', 'Block']], 'action' => 'Host', 'argument' => 'is'],
                        ['conditions' => [['', null, null]], 'action' => 'h', 'argument' => null]]],
            'a front-end key takes a bare word, no string' =>
                ["'pacFallbackDirect' => true, 'port' => '9'", ['pacFallbackDirect' => '1', 'port' => '9'], []],
            'a string after a front-end key is no value of it' =>
                ["'pacFallbackDirect' => '1', 'port' => '9'", ['port' => '9'], []],
            'the last of two values wins' => ["'port' => '1', 'port' => '2'", ['port' => '2'], []],
            'a key at the end of the file is ignored' => ["'port' => '5', 'maxLogRotate'", ['port' => '5'], []],
        ];
    }

    /** @dataProvider daemonReadingCases */
    public function testReadsWhatTheProxyReads(string $text, array $settings, array $rules): void
    {
        $config = mf_config_parse($text);
        $this->assertSame($settings, $config['settings']);
        $this->assertSame($rules, $config['rules']);
    }

    public function testUnclosedOrOverlongStringsEndTheRead(): void
    {
        $config = mf_config_parse("'port' => '1', 'maxCacheMegs' => '2");
        $this->assertSame(['port' => '1'], $config['settings']);
        $this->assertNotEmpty($config['problems']);

        $limit = str_repeat('a', MF_TOKEN_LIMIT);
        $this->assertSame($limit, mf_config_parse("'ourUrl' => '$limit'")['settings']['ourUrl']);
        $config = mf_config_parse("'ourUrl' => '{$limit}b', 'port' => '1'");
        $this->assertSame([], $config['settings']);
        $this->assertNotEmpty($config['problems']);
        $this->assertNotEmpty(mf_config_parse("'port' => '1'))")['problems']);
    }

    public function testHandEditedFileSurvivesASave(): void
    {
        $hand = <<<'PHP'
<?php
# settings edited by hand
$config = array (
  'port'=>"3129" ,     'colour' => 'blue',   // unknown key
    'timeOutSeconds'
        =>
    '30', 'lonely',
  /* rules */ 'access'=>array(
   array( array( "Host","is", "ads.example" ), array('Url Path','is not','/ok/'), 'Block' , "No ads" ),
   array(array('Time','is','9:00-17:30'),'And..',''),array(array('Day of Week','is not','Sat'),'No cache',''),
  ),
  'maxLogRotate' => '3',
);
PHP;
        $first = mf_config_parse($hand);
        $this->assertCount(3, $first['rules']);
        $this->assertSame(['colour', 'blue', 'lonely'], $first['extra']);
        $text = self::build($first['settings'], $first['extra'], $first['rules']);
        $second = mf_config_parse($text);
        $this->assertSame($first['settings'], $second['settings']);
        $this->assertSame($first['rules'], $second['rules']);
        $this->assertSame($first['extra'], $second['extra']);
    }

    public static function refusedCases(): array
    {
        $ok = [['Host', 'is', 'h']];
        return [
            'NUL in a value' => [['ourUrl' => "a\0b"], [], []],
            'over-long value' => [['ourUrl' => str_repeat('x', MF_TOKEN_LIMIT + 1)], [], []],
            'over-long kept string' => [[], [str_repeat('x', MF_TOKEN_LIMIT + 1)], []],
            'rule without condition' => [[], [], [self::rule([], 'Allow', '')]],
            'unfinished condition' => [[], [], [self::rule([['Host', 'is', null]], 'Allow', '')]],
            'rule without argument' => [[], [], [['conditions' => $ok, 'action' => 'Block', 'argument' => null]]],
        ];
    }

    /** @dataProvider refusedCases */
    public function testRefusesWhatCannotBeWritten(array $settings, array $extra, array $rules): void
    {
        [$text, $why] = mf_config_build($settings, $extra, $rules);
        $this->assertNull($text);
        $this->assertIsString($why);
    }

    public function testStoreHoldsTheLockAndMovesTheTimeForward(): void
    {
        $path = tempnam(sys_get_temp_dir(), 'cfg');
        file_put_contents($path, 'old');
        touch($path, time() + 5);  // as if saved moments ago within this second or later
        $this->assertNull(mf_config_store($path, 'first'));
        clearstatcache();
        $t1 = filemtime($path);
        $this->assertGreaterThan(time() + 4, $t1);
        $this->assertNull(mf_config_store($path, 'second'));
        clearstatcache();
        $this->assertGreaterThan($t1, filemtime($path));
        $this->assertSame('second', file_get_contents($path));

        // A reader holding the lock (as the proxy does while reading) keeps the
        // writer out until it lets go.
        $reader = fopen($path, 'r');
        flock($reader, LOCK_EX);
        $pid = pcntl_fork();
        if ($pid === 0) {
            mf_config_store($path, 'third');
            exit(0);
        }
        usleep(300000);
        $this->assertSame('second', file_get_contents($path));
        flock($reader, LOCK_UN);
        fclose($reader);
        pcntl_waitpid($pid, $status);
        $this->assertSame('third', file_get_contents($path));
        unlink($path);
    }
}
